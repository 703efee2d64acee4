/*
 * Finds the UI element that has keyboard focus and reports its role, editability, frame and caret
 * rectangle. X11 is asked first for the active window and its process, then the accessibility tree
 * is walked from desktop to the application with that process id, to its active window, to the
 * focused element. Setup happens once, on the first call, and one mutex covers setup and query
 * alike. Failure to find the element gives an absent result, while a failed detail query leaves
 * only that detail unset. Screen rectangles are shifted by the main monitor's origin before they
 * are returned.
 */
#include "KelvarinPlatform/Linux/AtspiTextFocusSource.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <memory>

#include "KelvarinPlatform/Linux/X11Connection.h"
#include "KelvarinPlatform/Linux/X11Monitors.h"
#include "KelvarinPlatform/Linux/X11WindowOwner.h"

namespace kelvarin::platform {

namespace {

template <typename T>
struct Unref {
  // Drops one GObject reference, so a Ref must hold a reference of its own, never a borrowed
  // pointer.
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Takes the pointer by reference so that it is null again afterwards: GLib expects an empty error
// slot on each call, and the callers here reuse one variable throughout.
void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

bool hasState(AtspiAccessible* element, AtspiStateType state) {
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(element));
  return states && atspi_state_set_contains(states.get(), state);
}

// The first element under `window` whose state set holds FOCUSED, through the Collection interface.
Ref<AtspiAccessible> focusedIn(AtspiAccessible* window) {
  GError* error = nullptr;
  // The window itself may hold the focus. The extra reference is needed because the caller's own
  // Ref still releases the window.
  if (hasState(window, ATSPI_STATE_FOCUSED)) return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(window)));
  Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
  if (!collection) return nullptr;
  Ref<AtspiStateSet> wanted(atspi_state_set_new(nullptr));
  atspi_state_set_add(wanted.get(), ATSPI_STATE_FOCUSED);
  // Only the state set constrains the match; the null attribute, role and interface criteria are
  // paired with MATCH_NONE and so exclude nothing.
  Ref<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
  // Asks for at most one match in canonical tree order, so the application does the search instead
  // of answering a request for each node.
  GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 1, TRUE, &error);
  clear(error);
  if (!matches) return nullptr;
  Ref<AtspiAccessible> found;
  // The array's elements carry references that freeing the array does not release: the first
  // passes to `found`, and others are dropped one by one.
  if (matches->len > 0) found.reset(g_array_index(matches, AtspiAccessible*, 0));
  for (guint i = 1; i < matches->len; ++i) {
    if (auto* extra = g_array_index(matches, AtspiAccessible*, i)) g_object_unref(extra);
  }
  g_array_free(matches, TRUE);
  return found;
}

// A rectangle in screen (root) coordinates, in the global space whose origin lies at `origin`.
std::optional<InputRect> rectOf(const AtspiRect* rect, X11Origin origin) {
  // Negative sizes count as no rectangle, but zero is kept, since a caret may have no width.
  if (!rect || rect->width < 0 || rect->height < 0) return std::nullopt;
  // With the main monitor at x = 1920 in the root window, an element at root x = 2000 comes out at
  // 80, and one at 1900 at -20.
  return InputRect{static_cast<double>(rect->x - origin.x), static_cast<double>(rect->y - origin.y),
                   static_cast<double>(rect->width), static_cast<double>(rect->height)};
}

}  // namespace

AtspiTextFocusSource::AtspiTextFocusSource(std::chrono::milliseconds timeout, std::optional<std::string> displayName)
    : timeout_(timeout), displayName_(std::move(displayName)) {}

// Defined here, where X11Connection is a complete type; the header only forward-declares it, and
// unique_ptr must see the whole type to delete it.
AtspiTextFocusSource::~AtspiTextFocusSource() = default;

std::optional<FocusedElement> AtspiTextFocusSource::focusedElement() {
  std::lock_guard guard(mutex_);
  if (!initialised_) {
    // Set before anything can fail, so an unsuccessful setup is not retried: later calls stop at
    // the availability check below.
    initialised_ = true;
    // Without a session bus there is no accessibility bus to ask.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((!bus || !*bus) && (!runtime || !*runtime)) return std::nullopt;
    // atspi_init returns 0 on success and 1 when it was already initialised; both are usable.
    available_ = atspi_init() <= 1;
    // The second value is the grace period for applications that have just started; making it
    // equal keeps them from holding the caller longer.
    if (available_) atspi_set_timeout(static_cast<gint>(timeout_.count()), static_cast<gint>(timeout_.count()));
    x11_ = X11Connection::open(displayName_);
  }
  if (!available_ || !x11_ || !x11_->isAlive()) return std::nullopt;

  // Only the application that has the focus is asked anything.
  const auto active = x11_->cardinalProperty(x11_->root(), "_NET_ACTIVE_WINDOW");
  // A window id of 0 is how the window manager says that no window is active.
  if (!active || active->empty() || (*active)[0] == 0) return std::nullopt;
  const auto owner = readX11WindowOwner(*x11_, static_cast<Window>((*active)[0]));
  x11_->syncAndTakeError();
  if (!owner) return std::nullopt;
  const auto focusedPID = static_cast<guint>(owner->pid);
  const X11Origin origin = mainMonitorOrigin(*x11_);

  GError* error = nullptr;
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::nullopt;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
  clear(error);
  Ref<AtspiAccessible> focused;
  // The loop goes on past a matching process without a focused element, as one process id may
  // appear under several entries. A count of zero or less skips it.
  for (gint a = 0; a < apps && !focused; ++a) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, &error));
    clear(error);
    if (!app) continue;
    // Answered by the bus, not by the application.
    const guint pid = atspi_accessible_get_process_id(app.get(), &error);
    clear(error);
    if (pid != focusedPID) continue;
    const gint windows = atspi_accessible_get_child_count(app.get(), &error);
    clear(error);
    for (gint w = 0; w < windows && !focused; ++w) {
      Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, &error));
      clear(error);
      if (window && hasState(window.get(), ATSPI_STATE_ACTIVE)) focused = focusedIn(window.get());
    }
  }
  if (!focused) return std::nullopt;

  FocusedElement element;
  if (gchar* role = atspi_accessible_get_role_name(focused.get(), &error)) {
    element.role = role;
    g_free(role);
  }
  clear(error);
  element.isEditable = hasState(focused.get(), ATSPI_STATE_EDITABLE);
  if (Ref<AtspiText> text{atspi_accessible_get_text_iface(focused.get())}) {
    const gint selections = atspi_text_get_n_selections(text.get(), &error);
    clear(error);
    // With a selection, `caretBounds` takes the extents of the first selected range; otherwise it
    // takes those of the character at the caret offset.
    if (selections > 0) {
      if (AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error)) {
        if (AtspiRect* rect = atspi_text_get_range_extents(text.get(), range->start_offset, range->end_offset,
                                                           ATSPI_COORD_TYPE_SCREEN, &error)) {
          element.caretBounds = rectOf(rect, origin);
          g_boxed_free(ATSPI_TYPE_RECT, rect);
        }
        g_boxed_free(ATSPI_TYPE_RANGE, range);
      }
      clear(error);
    } else {
      const gint caret = atspi_text_get_caret_offset(text.get(), &error);
      clear(error);
      // A negative offset means there is no caret to measure.
      if (caret >= 0) {
        if (AtspiRect* rect = atspi_text_get_character_extents(text.get(), caret, ATSPI_COORD_TYPE_SCREEN, &error)) {
          element.caretBounds = rectOf(rect, origin);
          g_boxed_free(ATSPI_TYPE_RECT, rect);
        }
        clear(error);
      }
    }
  }
  // The frame is read separately from the text, so elements without a text interface still get
  // one.
  if (Ref<AtspiComponent> component{atspi_accessible_get_component_iface(focused.get())}) {
    if (AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error)) {
      element.frame = rectOf(rect, origin);
      g_boxed_free(ATSPI_TYPE_RECT, rect);
    }
    clear(error);
  }
  return element;
}

}  // namespace kelvarin::platform
