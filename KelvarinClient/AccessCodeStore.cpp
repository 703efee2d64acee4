#include "KelvarinClient/AccessCodeStore.h"

namespace kelvarin {

std::optional<std::string> AccessCodeStore::load(const std::string& account) const {
  return secrets_.load(std::string(service), account);
}

void AccessCodeStore::save(const std::string& code, const std::string& account) {
  secrets_.save(std::string(service), account, code);
}

void AccessCodeStore::remove(const std::string& account) { secrets_.remove(std::string(service), account); }

}  // namespace kelvarin
