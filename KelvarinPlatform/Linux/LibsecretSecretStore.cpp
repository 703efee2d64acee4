#include "KelvarinPlatform/Linux/LibsecretSecretStore.h"

#include <libsecret/secret.h>


namespace kelvarin::platform {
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

// A failure (no bus, no Secret Service, a locked or refused collection) reads as nothing stored; callers
// fall back to asking the user.
bool failed(GError* error) {
  if (error == nullptr) return false;
  g_error_free(error);
  return true;
}

}  // namespace

std::optional<std::string> LibsecretSecretStore::load(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  if (failed(error) || secret == nullptr) return std::nullopt;
  const bool valid = g_utf8_validate(secret, -1, nullptr) != FALSE;
  std::string value(secret);
  secret_password_free(secret);
  if (!valid) return std::nullopt;
  return value;
}

bool LibsecretSecretStore::save(const std::string& service, const std::string& account, const std::string& secret) {
  GError* error = nullptr;
  // Storing with the same attributes replaces the item: one item per account.
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                     ("Kelvarin " + service + " " + account).c_str(),
                                                     secret.c_str(), nullptr, &error, "service", service.c_str(),
                                                     "account", account.c_str(), nullptr);
  if (failed(error)) return false;
  return stored != FALSE;
}

void LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  failed(error);
}

}  // namespace kelvarin::platform
