#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"

#include "KelvarinPlatform/Linux/SessionBus.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace {

const SecretSchema* schema() {
  // The schema name is what other tools see in the keyring; the two attributes identify the item.
  static const SecretSchema instance = {
      "com.kelvarin.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

// The prompt's result when it is of the expected type; otherwise the prompt was dismissed (its result is
// then of any type, or none), which is an error here. libsecret's own handling takes a dismissed prompt
// for neither a result nor an error and never finishes the call that asked for it.
GVariant* promptResult(GVariant* value, const GVariantType* expected, GError** error) {
  if (value && (expected == nullptr || g_variant_is_of_type(value, expected))) return value;
  if (value) g_variant_unref(value);
  if (error && *error == nullptr) *error = g_error_new(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the keyring's prompt was dismissed");
  return nullptr;
}

void onPromptPerformed(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  GVariant* value = promptResult(secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error),
                                 static_cast<const GVariantType*>(g_task_get_task_data(task)), &error);
  if (value) {
    g_task_return_pointer(task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType, GCancellable* cancellable,
                 GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, cancellable, callback, data);
  if (returnType) {
    g_task_set_task_data(task, g_variant_type_copy(returnType), reinterpret_cast<GDestroyNotify>(g_variant_type_free));
  }
  // No type asked of the prompt: the type is checked above, where a mismatch means dismissed.
  secret_prompt_perform(prompt, nullptr, nullptr, cancellable, onPromptPerformed, task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GVariant* promptSync(SecretService*, SecretPrompt* prompt, GCancellable* cancellable, const GVariantType* returnType,
                     GError** error) {
  GError* failure = nullptr;
  GVariant* value = promptResult(secret_prompt_perform_sync(prompt, nullptr, cancellable, nullptr, &failure), returnType,
                                 &failure);
  if (failure) g_propagate_error(error, failure);
  return value;
}

// The Secret Service with prompts that end the call when the user dismisses them.
struct KelvarinSecretService {
  SecretService parent;
};
struct KelvarinSecretServiceClass {
  SecretServiceClass parent;
};

G_DEFINE_TYPE(KelvarinSecretService, kelvarin_secret_service, SECRET_TYPE_SERVICE)

void kelvarin_secret_service_init(KelvarinSecretService*) {}

void kelvarin_secret_service_class_init(KelvarinSecretServiceClass* type) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(type);
  service->prompt_async = promptAsync;
  service->prompt_finish = promptFinish;
  service->prompt_sync = promptSync;
}

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr int kBusCallTimeoutMillis = 5000;

// One call to the bus itself; its reply of `type`, or null.
GVariant* askBus(GDBusConnection* bus, const char* method, GVariant* arguments, const char* type,
                 GCancellable* cancellable) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments, G_VARIANT_TYPE(type),
                                                G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMillis, cancellable, &error);
  g_clear_error(&error);
  return reply;
}

// The item's attributes for the pair.
GHashTable* attributes(const std::string& service, const std::string& account) {
  return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

}  // namespace

namespace kelvarin::platform {

LibsecretSecretStore::LibsecretSecretStore() : cancellable_(g_cancellable_new()) {}

LibsecretSecretStore::~LibsecretSecretStore() {
  if (connection_) g_object_unref(connection_);
  g_object_unref(cancellable_);
}

void LibsecretSecretStore::abandon() { g_cancellable_cancel(cancellable_); }

bool LibsecretSecretStore::hasKeeper() {
  // Without a session bus GLib would start one of its own: there is no keeper then.
  if (!SessionBus::address()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
  g_clear_error(&error);
  if (bus == nullptr) return false;
  bool found = false;
  if (GVariant* owned = askBus(bus, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)", cancellable_)) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has != FALSE;
    g_variant_unref(owned);
  }
  if (!found) {
    if (GVariant* names = askBus(bus, "ListActivatableNames", nullptr, "(as)", cancellable_)) {
      GVariantIter* iterator = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iterator);
      while (!found && g_variant_iter_next(iterator, "&s", &name)) found = g_strcmp0(name, kSecretServiceName) == 0;
      g_variant_iter_free(iterator);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

bool LibsecretSecretStore::hasKeyring() {
  if (!hasKeeper()) return false;
  std::string failure;
  SecretService* keyring = connection(failure);
  if (!keyring) return false;
  // Saves go to the default keyring. Without one, a keeper such as gnome-keyring started without the login
  // keyring fails every save ("Object does not exist"), or asks the user to make a keyring where it can.
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(keyring, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, cancellable_, &error);
  failed(error);
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return true;
}

SecretService* LibsecretSecretStore::connection(std::string& failure) {
  if (connection_) return connection_;
  // Without a session bus GLib would start one of its own, and the keyring with it, both left running once
  // this program ends: nothing is kept then, as without a keyring.
  if (!SessionBus::address()) {
    failure = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  connection_ = secret_service_open_sync(kelvarin_secret_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable_,
                                         &error);
  failure = failed(error);
  return connection_;
}

std::string LibsecretSecretStore::failed(GError* error) {
  if (error == nullptr) return {};
  std::string message = error->message;
  g_error_free(error);
  if (connection_) g_object_unref(connection_);
  connection_ = nullptr;
  return message;
}

// A failure (no bus, no Secret Service, a locked or refused collection, a dismissed prompt) reads as nothing
// stored; callers fall back to asking the user.
std::optional<std::string> LibsecretSecretStore::load(const std::string& service, const std::string& account) {
  std::string failure;
  SecretService* keyring = connection(failure);
  if (!keyring) return std::nullopt;
  GHashTable* wanted = attributes(service, account);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(keyring, schema(), wanted, cancellable_, &error);
  g_hash_table_unref(wanted);
  if (error != nullptr) {
    failed(error);
    return std::nullopt;
  }
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> text;
  if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) text = std::string(bytes, length);
  secret_value_unref(value);
  return text;
}

SecretStore::Saved LibsecretSecretStore::save(const std::string& service, const std::string& account,
                                              const std::string& secret) {
  Saved saved;
  SecretService* keyring = connection(saved.failure);
  if (!keyring) return saved;
  GHashTable* item = attributes(service, account);
  SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // Storing with the same attributes replaces the item: one item per account.
  saved.stored = secret_service_store_sync(keyring, schema(), item, SECRET_COLLECTION_DEFAULT,
                                           ("Kelvarin " + service + " " + account).c_str(), value, cancellable_,
                                           &error) != FALSE;
  secret_value_unref(value);
  g_hash_table_unref(item);
  saved.failure = failed(error);
  if (!saved.stored && saved.failure.empty()) saved.failure = "the keyring did not store it";
  return saved;
}

void LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
  std::string failure;
  SecretService* keyring = connection(failure);
  if (!keyring) return;
  GHashTable* item = attributes(service, account);
  GError* error = nullptr;
  secret_service_clear_sync(keyring, schema(), item, cancellable_, &error);
  g_hash_table_unref(item);
  failed(error);
}

}  // namespace kelvarin::platform
