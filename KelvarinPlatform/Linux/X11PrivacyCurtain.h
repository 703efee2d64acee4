#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KelvarinPlatform/PrivacyCurtain.h"

namespace kelvarin::platform {

// The curtain on an X server: one override-redirect window per RandR monitor, marked not-for-capture
// (the captures compose the picture from the windows beneath), kept above windows mapped later, with an
// empty input shape so that clicks, injected ones included, reach the windows beneath. Its label is drawn
// with FreeType from the fonts fontconfig finds. Control+Alt+Escape is a passive grab on the root. All X work
// runs on the curtain's own connection and thread.
class X11PrivacyCurtain final : public PrivacyCurtain {
 public:
  // `displayName` absent: $DISPLAY. Null when the server cannot be reached.
  static std::unique_ptr<X11PrivacyCurtain> open(const std::optional<std::string>& displayName = std::nullopt);
  ~X11PrivacyCurtain() override;

  Raised raise(const std::string& label) override;
  void lower() override;
  bool watchEscape(std::function<void()> onEscape) override;
  void stopWatchingEscape() override;

  class Worker;

 private:
  explicit X11PrivacyCurtain(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace kelvarin::platform
