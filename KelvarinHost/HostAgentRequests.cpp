// HostAgent: what viewers ask of the host that costs it real work (screenshots, the window list, the app
// list, app icons), queued on the requests' thread behind the stream and input, peers taking turns.

#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinHost/HostAgent.h"

namespace kelvarin {

namespace {

// Why a screenshot is not taken, as the viewer is told it: its own earlier ones still wait, those of others
// from its address (or relay) or of everyone fill what the host takes, or the host is stopping.
constexpr const char* screenshotsWaitingReason = "截图失败：前面的截图还没有完成，请稍后再试";
constexpr const char* sourceBusyScreenshotReason = "截图失败：同一来源的请求太多，请稍后再试";
constexpr const char* hostBusyScreenshotReason = "截图失败：被控端正忙，请稍后再试";
constexpr const char* stoppingScreenshotReason = "截图失败：被控端正在退出";

// How the log names a kind of viewer request.
const char* requestName(PeerRequestQueue::Kind kind) {
  switch (kind) {
    case PeerRequestQueue::Kind::screenshot: return "screenshot";
    case PeerRequestQueue::Kind::windowList: return "window list";
    case PeerRequestQueue::Kind::appList: return "app list";
    case PeerRequestQueue::Kind::appIcons: return "app icon";
  }
  return "viewer";
}

}  // namespace

PeerRequestQueue::Outcome HostAgent::queuePeerRequest(const std::shared_ptr<ViewerSession>& viewer,
                                                      PeerRequestQueue::Kind kind, std::optional<std::string> sameAs,
                                                      PeerRequestWork work) {
  const auto outcome = peerRequests_.submit(
      {.peer = viewer->peer, .viewer = viewer->id, .control = viewer->grantedAccess == AccessMode::fullControl}, kind,
      std::move(sameAs), [weak = weak_from_this(), work = std::move(work)](const std::vector<std::string>& ids) {
        const auto self = weak.lock();
        if (!self) return false;
        std::vector<std::shared_ptr<ViewerSession>> askers;
        for (const auto& id : ids) {
          if (auto asker = self->session(id)) askers.push_back(std::move(asker));
        }
        // Nothing is done for viewers that have gone.
        return !askers.empty() && work(askers);
      });
  if (PeerRequestQueue::accepted(outcome)) return outcome;
  std::string why;
  switch (outcome) {
    case PeerRequestQueue::Outcome::peerBusy: why = "as many of its requests wait as it may have"; break;
    case PeerRequestQueue::Outcome::sourceBusy:
      why = "as many requests from " + peerText(viewer->sourceAddress) + " wait as may";
      break;
    case PeerRequestQueue::Outcome::hostBusy: why = "the host has as many requests waiting as it takes"; break;
    default: why = "the host is stopping"; break;
  }
  logFromPeer(Log::warn, "busy", *viewer,
              std::string(requestName(kind)) + " request from '" + peerText(viewer->peerName()) + "' refused: " + why);
  return outcome;
}

void HostAgent::handleWindowListRequest(const std::shared_ptr<ViewerSession>& viewer) {
  // Every viewer of a peer that asks while one of its requests waits gets that one's answer.
  queuePeerRequest(viewer, PeerRequestQueue::Kind::windowList, std::string(), [this](const auto& askers) {
    std::vector<ShareableWindowInfo> windows;
    try {
      windows = services_.windowSharing->listShareableWindows();
    } catch (const std::exception&) {
      windows.clear();
    }
    const auto list = ControlMessage::windowList(
        {.windows = std::move(windows), .activeWindowID = services_.windowSharing->activeSharedWindowID()});
    for (const auto& asker : askers) asker->send(list);
    return false;
  });
}

void HostAgent::handleAppList(const AppListRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // The subscription holds at once; the list is made behind the stream and input.
  viewer->appListSubscribed = request.subscribe;
  const bool includeInstalled = request.includeInstalled.value_or(false);
  // A request with the installed apps and one without ask different things: each has its own answer.
  queuePeerRequest(viewer, PeerRequestQueue::Kind::appList, includeInstalled ? "installed" : "running",
                   [this, includeInstalled](const auto& askers) {
                     AppListPayload list = services_.appCatalog->appList(referenceDisplayBounds(), includeInstalled);
                     {
                       AppListPayload running = list;
                       running.installed.reset();
                       std::lock_guard guard(sessionLock_);
                       lastAppList_ = std::move(running);
                     }
                     const auto answer = ControlMessage::appList(std::move(list));
                     for (const auto& asker : askers) asker->send(answer);
                     updateAppListTimer();
                     return false;
                   });
  if (!request.subscribe) updateAppListTimer();
}

void HostAgent::handleAppIcons(const AppIconRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < request.appIDs.size() && i < maxAppIconsPerRequest; ++i) ids.push_back(request.appIDs[i].str());
  if (ids.empty()) return;
  const std::int64_t size = request.size.value_or(defaultAppIconSize);
  // One icon at each turn, so other peers' requests come in between. No icon message can say it was refused:
  // beyond the peer's waiting requests, the request goes unanswered.
  queuePeerRequest(viewer, PeerRequestQueue::Kind::appIcons, std::nullopt,
                   [this, ids = std::move(ids), size, next = std::size_t{0}](const auto& askers) mutable {
                     const std::string& id = ids[next++];
                     if (auto png = services_.appCatalog->iconPNG(id, size)) {
                       const auto icon = ControlMessage::appIcon({.appID = Text(id), .png = std::move(*png)});
                       for (const auto& asker : askers) asker->send(icon);
                     }
                     return next < ids.size();
                   });
}

void HostAgent::handleScreenshot(const ScreenshotRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  std::optional<std::uint32_t> windowID;
  if (const auto placed = services_.deviceScreen->placedWindow()) windowID = placed->windowID;
  const auto display = streamDisplayID();
  // The window's or the display's own pixels: a picture drawn larger holds nothing more and costs several
  // times the work.
  const double minimumScale = 1.0;
  const auto outcome = queuePeerRequest(
      viewer, PeerRequestQueue::Kind::screenshot, std::nullopt,
      [this, id = request.id, windowID, display, minimumScale](const auto& askers) {
        auto result = services_.windowScreenshot->capture(windowID, display, minimumScale);
        const auto& asker = askers.front();
        if (!session(asker->id)) return false;  // nothing is sent once the viewer has gone
        if (result.picture) {
          auto& picture = *result.picture;
          logFromPeer(Log::info, "screenshot", *asker,
                      "screenshot " + std::to_string(picture.width) + "x" + std::to_string(picture.height) + " (" +
                          std::to_string(picture.jpeg.size() / 1024) + " KB) for " + peerText(asker->peerName()));
          asker->send(ControlMessage::screenshot(
              {.id = id, .jpeg = std::move(picture.jpeg), .width = picture.width, .height = picture.height}));
        } else {
          asker->send(ControlMessage::screenshot(
              {.id = id, .jpeg = std::nullopt, .width = 0, .height = 0, .error = Text(result.failure)}));
        }
        return false;
      });
  const char* refusal = nullptr;
  switch (outcome) {
    case PeerRequestQueue::Outcome::queued:
    case PeerRequestQueue::Outcome::joined: return;
    case PeerRequestQueue::Outcome::peerBusy: refusal = screenshotsWaitingReason; break;
    case PeerRequestQueue::Outcome::sourceBusy: refusal = sourceBusyScreenshotReason; break;
    case PeerRequestQueue::Outcome::hostBusy: refusal = hostBusyScreenshotReason; break;
    case PeerRequestQueue::Outcome::closed: refusal = stoppingScreenshotReason; break;
  }
  viewer->send(ControlMessage::screenshot(
      {.id = request.id, .jpeg = std::nullopt, .width = 0, .height = 0, .error = Text(refusal)}));
}

}  // namespace kelvarin
