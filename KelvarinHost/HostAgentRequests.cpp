// HostAgent: what viewers ask of the host that costs it real work (screenshots, the window list, the app
// list, app icons), queued on the requests' thread behind the stream and input.

#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerText.h"
#include "KelvarinHost/HostAgent.h"

namespace kelvarin {

namespace {

constexpr const char* screenshotsWaitingReason = "截图失败：前面的截图还没有完成，请稍后再试";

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

void HostAgent::handleWindowListRequest(const std::shared_ptr<ViewerSession>& viewer) {
  queuePeerRequest(viewer, PeerRequestQueue::Kind::windowList, [this](const std::shared_ptr<ViewerSession>& asker) {
    std::vector<ShareableWindowInfo> windows;
    try {
      windows = services_.windowSharing->listShareableWindows();
    } catch (const std::exception&) {
      windows.clear();
    }
    asker->send(ControlMessage::windowList(
        {.windows = std::move(windows), .activeWindowID = services_.windowSharing->activeSharedWindowID()}));
  });
}

bool HostAgent::queuePeerRequest(const std::shared_ptr<ViewerSession>& viewer, PeerRequestQueue::Kind kind,
                                 std::function<void(const std::shared_ptr<ViewerSession>&)> work) {
  const auto outcome = peerRequests_.submit(
      viewer->id, kind, [weak = weak_from_this(), weakViewer = std::weak_ptr(viewer), work = std::move(work)] {
        auto self = weak.lock();
        const auto asker = weakViewer.lock();
        // Nothing is done for a viewer that has gone.
        if (!self || !asker || !self->session(asker->id)) return;
        work(asker);
      });
  if (outcome != PeerRequestQueue::Outcome::refused) return true;
  logFromPeer(Log::warn, "busy", *viewer,
              std::string(requestName(kind)) + " request from '" + peerText(viewer->peerName()) +
                  "' refused: as many of its requests wait as it may have");
  return false;
}

void HostAgent::handleAppList(const AppListRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // The subscription holds at once; the list is made behind the stream and input.
  viewer->appListSubscribed = request.subscribe;
  const bool includeInstalled = request.includeInstalled.value_or(false);
  queuePeerRequest(viewer, PeerRequestQueue::Kind::appList, [this, includeInstalled](const auto& asker) {
    asker->send(ControlMessage::appList(appListAnswer(includeInstalled)));
    updateAppListTimer();
  });
  if (!request.subscribe) updateAppListTimer();
}

AppListPayload HostAgent::appListAnswer(bool includeInstalled) {
  const std::uint64_t current = now();
  auto& answer = appListAnswers_[includeInstalled ? 1 : 0];
  {
    std::lock_guard guard(sessionLock_);
    if (answer && current >= answer->madeMicros && current - answer->madeMicros < appListAnswerLifetimeMicros) {
      return answer->list;
    }
  }
  AppListPayload list = services_.appCatalog->snapshot(referenceDisplayBounds());
  {
    std::lock_guard guard(sessionLock_);
    lastAppList_ = list;
  }
  if (includeInstalled) {
    std::set<std::string> running;
    for (const auto& app : list.apps) running.insert(app.appID.str());
    list.installed = services_.appCatalog->installedApps(running);
  }
  std::lock_guard guard(sessionLock_);
  answer = AppListAnswer{current, list};
  return list;
}

void HostAgent::handleAppIcons(const AppIconRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < request.appIDs.size() && i < maxAppIconsPerRequest; ++i) ids.push_back(request.appIDs[i].str());
  const std::int64_t size = request.size.value_or(defaultAppIconSize);
  // No icon message can say it was refused: beyond the viewer's waiting requests, the request goes unanswered.
  queuePeerRequest(viewer, PeerRequestQueue::Kind::appIcons, [this, ids = std::move(ids), size](const auto& asker) {
    for (const auto& id : ids) {
      // Each icon may take a while: one for a viewer that has left, or of a host that stops, is not made.
      if (!session(asker->id)) return;
      if (auto png = services_.appCatalog->iconPNG(id, size)) {
        asker->send(ControlMessage::appIcon({.appID = Text(id), .png = std::move(*png)}));
      }
    }
  });
}

void HostAgent::handleScreenshot(const ScreenshotRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  std::optional<std::uint32_t> windowID;
  if (const auto placed = services_.deviceScreen->placedWindow()) windowID = placed->windowID;
  const auto display = streamDisplayID();
  const double minimumScale = windowID || display ? 2.0 : 1.0;
  const bool queued = queuePeerRequest(
      viewer, PeerRequestQueue::Kind::screenshot, [this, id = request.id, windowID, display, minimumScale](const auto& asker) {
        auto result = services_.windowScreenshot->capture(windowID, display, minimumScale);
        if (!session(asker->id)) return;  // nothing is sent once the viewer has gone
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
      });
  if (!queued) {
    viewer->send(ControlMessage::screenshot(
        {.id = request.id, .jpeg = std::nullopt, .width = 0, .height = 0, .error = Text(screenshotsWaitingReason)}));
  }
}

}  // namespace kelvarin
