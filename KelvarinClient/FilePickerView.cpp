/*
 * Builds the chooser's sheet as a view tree from the picker's present state: a title, a path bar,
 * the entry list and a footer, laid over a translucent modal layer. Nothing is kept here between
 * calls. What is drawn is read out of the picker while building, whereas the buttons hold a
 * pointer to it and call back into click(), open(), openParent(), confirm() or cancel(). The
 * picker must therefore outlive the views. Its changes show up when filePickerSheet() is called
 * again.
 */
#include "KelvarinClient/FilePickerView.h"

#include "KelvarinClient/HUDModel.h"
#include "KelvarinClient/LauncherViews.h"

namespace kelvarin {

using namespace ui;

namespace {

constexpr float kSheetWidth = 560;
constexpr float kSheetHeight = 440;
constexpr float kRowHeight = 30;
constexpr float kOpenButtonWidth = 28;

// The confirm button's words: the send chooser's own, the platform's "open" for the print chooser.
constexpr std::string_view kSendPrompt = "加密发送";
constexpr std::string_view kPrintPrompt = "打开";
constexpr std::string_view kSendTitle = "选择要加密发送的文件或文件夹";
constexpr std::string_view kPrintTitle = "选择要发送到远端打印机的 PDF / 文档";

FontRequest sys(double size, double weight = kRegularWeight) { return MacBrand::system(size, weight); }

View entryRow(FilePicker& picker, std::size_t index) {
  const FilePicker::Entry& entry = picker.entries()[index];
  // The actions capture the picker's address and an index, not the entry: show() replaces
  // entries_, which would leave a reference to an entry dangling. click() and open() check the
  // index against the list of that moment.
  auto* owner = &picker;
  const bool selected = entry.selected;
  std::vector<View> content{frame(symbol(entry.isFolder ? "folder" : "doc", sys(13), entry.isFolder ? MacBrand::amber : MacBrand::soft),
                                  {.width = 18}),
                            text(entry.name, sys(13), MacBrand::paper, {.lineLimit = 1}), spacer(8)};
  if (!entry.isFolder) content.push_back(text(hud::formatFileByteCount(entry.size), sys(11), MacBrand::muted));
  // A double click opens a folder, as its chevron does; on a file its second click is a click like the first.
  // Either way, a double click whose first click opened a folder leaves the row under it alone.
  std::function<void()> second = [owner, index] { owner->click(index); };
  if (entry.isFolder) second = [owner, index] { owner->open(index); };
  // The drawing function gets copies of the content and the selected flag, so it does not depend
  // on this function's locals.
  View select = button({.id = "entry." + entry.name, .label = entry.name, .doubleAction = second},
                       [content, selected](const ButtonState& state) {
                         // Selection wins over hover, so a chosen row keeps its lime tint under
                         // the pointer.
                         const BrandColor fillColor = selected        ? MacBrand::lime.opacity(0.2f)
                                                      : state.hovered ? MacBrand::raised
                                                                      : BrandColor{0, 0, 0, 0};
                         return background(frame(padding(hstack(VerticalAlignment::center, 10, content), Insets::horizontal(10)),
                                                 {.height = kRowHeight, .maxWidth = kInfinity, .alignment = Alignment::leading()}),
                                           fill(Shape::rounded(6), fillColor));
                       },
                       [owner, index] { owner->click(index); });
  std::vector<View> row{select};
  if (entry.isFolder) {
    row.push_back(button({.id = "open." + entry.name, .label = "open." + entry.name},
                         [](const ButtonState& state) {
                           return frame(symbol("chevron.forward", sys(12), state.hovered ? MacBrand::paper : MacBrand::muted),
                                        {.width = kOpenButtonWidth, .height = kRowHeight});
                         },
                         [owner, index] { owner->open(index); }));
  } else {
    // An empty cell as wide as the chevron keeps the select area of file rows the same width as
    // that of folder rows.
    row.push_back(frame(empty(), {.width = kOpenButtonWidth, .height = kRowHeight}));
  }
  return hstack(VerticalAlignment::center, 2, row);
}

View entryList(FilePicker& picker) {
  // Tested before the empty case: a folder that could not be opened has no entries either, and
  // would otherwise be reported as empty.
  if (!picker.listingError().empty()) {
    return frame(text("无法读取这个文件夹：" + picker.listingError(), sys(12), MacBrand::coral),
                 {.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()});
  }
  if (picker.entries().empty()) {
    return frame(text("这个文件夹是空的", sys(12), MacBrand::muted),
                 {.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::center()});
  }
  std::vector<View> rows;
  rows.reserve(picker.entries().size());
  // The row's position is the index its actions pass back, so rows must follow the order of
  // entries().
  for (std::size_t i = 0; i < picker.entries().size(); ++i) rows.push_back(entryRow(picker, i));
  return scrollView("filePicker.list", vstack(HorizontalAlignment::leading, 2, std::move(rows)), true);
}

}  // namespace

View filePickerSheet(FilePicker& picker) {
  if (!picker.isOpen()) return empty();
  auto* owner = &picker;
  const bool printing = picker.purpose() == FilePicker::Purpose::print;
  // The same test openParent() makes, so the button is disabled where a click would do nothing, as
  // at "/".
  const bool hasParent = picker.folder().has_relative_path();
  View up = button({.id = "filePicker.up", .label = "filePicker.up", .enabled = hasParent},
                   [hasParent](const ButtonState& state) {
                     const BrandColor color = !hasParent ? MacBrand::dim : state.hovered ? MacBrand::paper : MacBrand::soft;
                     return background(frame(symbol("chevron.backward", sys(12), color), {.width = 28, .height = 26}),
                                       fill(Shape::rounded(7), MacBrand::raised));
                   },
                   [owner] { owner->openParent(); });
  View pathBar = hstack(VerticalAlignment::center, 10,
                        {up, text(picker.folderText(), MacBrand::systemMono(12), MacBrand::soft, {.lineLimit = 1}), spacer()});
  // Counts the marked entries of the folder shown. In the print chooser click() leaves at most one
  // marked, so the count is not written there.
  std::size_t chosen = 0;
  for (const auto& entry : picker.entries()) chosen += entry.selected ? 1 : 0;
  std::vector<View> footer;
  if (!printing && chosen > 0) {
    footer.push_back(text("已选 " + std::to_string(chosen) + " 项", sys(12), MacBrand::muted));
  }
  // The spacer keeps both buttons at the trailing edge whether or not the count comes before it.
  footer.push_back(spacer());
  footer.push_back(launcher::quietButton("filePicker.cancel", "取消", std::nullopt, [owner] { owner->cancel(); }));
  // Disabled until something is marked; confirm() makes the same check again.
  footer.push_back(launcher::limeButton("filePicker.confirm", std::string(printing ? kPrintPrompt : kSendPrompt), 32,
                                        picker.canConfirm(), [owner] { owner->confirm(); }));
  View column = vstack(HorizontalAlignment::leading, 14,
                       {text(std::string(printing ? kPrintTitle : kSendTitle), sys(15, kSemiboldWeight), MacBrand::paper),
                        pathBar, frame(entryList(picker), {.maxWidth = kInfinity, .maxHeight = kInfinity}),
                        hstack(VerticalAlignment::center, 10, std::move(footer))});
  View sheet = frame(launcher::card(column, MacBrand::graphite, 16, 20), {.width = kSheetWidth, .height = kSheetHeight});
  return modalLayer("filePicker", sheet, MacBrand::ink.opacity(0.55f));
}

}  // namespace kelvarin
