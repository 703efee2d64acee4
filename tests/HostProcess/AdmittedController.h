#pragma once

// A scripted controller logging in to the host program under test, counted as in once the host's log says
// its session is encrypted.

#include <cstdint>
#include <memory>
#include <string>

#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "KelvarinProtocol/JsonCodec.h"

namespace kelvarin::test {

// A controller logged in to `host` on its control `port` with `answer`, once the host has accepted it and
// written "E2EE established with '<name>' (access=<the access asked for>, viewers=<viewers>) from <where>", `viewers`
// counting this one; none when the host refused it or wrote no such line within kHostLineLimit. The name is
// matched as a pattern: the tests give plain words.
inline std::unique_ptr<ScriptedController> admitController(HostProgram& host, std::uint16_t port,
                                                           ScriptedController::Answer answer, int viewers = 1) {
  const std::string admitted = "E2EE established with '" + answer.deviceName + R"(' \(access=)" +
                               std::string(toString(answer.requestedAccess)) + ", viewers=" +
                               std::to_string(viewers) + R"(\) from .+)";
  auto controller = std::make_unique<ScriptedController>(port, std::move(answer));
  const auto result = controller->waitFor(ControlKind::authResult);
  if (!result || !result->get<ControlKind::authResult>().accepted) return nullptr;
  if (!host.waitForLine(HostProgram::Stream::out, admitted, kHostLineLimit)) return nullptr;
  return controller;
}

}  // namespace kelvarin::test
