// HostAgent: what viewers ask of the host that costs it real work (screenshots, the window list, the app
// list, app icons), queued on the requests' thread behind the stream and input, peers taking turns.

#include <memory>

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

// The viewers named by `ids` that are still the host's.
std::vector<std::shared_ptr<ViewerSession>> viewersNamed(const HostAgent& agent, const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<ViewerSession>> viewers;
  for (const auto& id : ids) {
    if (auto viewer = agent.session(id)) viewers.push_back(std::move(viewer));
  }
  return viewers;
}

// Those of `askers` that are still the host's viewers: one removed while its answer was made is sent nothing.
std::vector<std::shared_ptr<ViewerSession>> stillViewers(const HostAgent& agent,
                                                         const std::vector<std::shared_ptr<ViewerSession>>& askers) {
  std::vector<std::shared_ptr<ViewerSession>> staying;
  for (const auto& asker : askers) {
    if (agent.session(asker->id)) staying.push_back(asker);
  }
  return staying;
}

}  // namespace

PeerRequestQueue::Outcome HostAgent::queuePeerRequest(const std::shared_ptr<ViewerSession>& viewer,
                                                      PeerRequestQueue::Kind kind, std::optional<std::string> sameAs,
                                                      PeerRequestWork work, PeerRequestRefusal refuse) {
  // Told for every viewer still here that waited for the request, whether it was refused at once or gave way
  // to a controller's while it waited.
  const auto refusal = [weak = weak_from_this(), kind, refuse](const std::vector<std::string>& ids,
                                                               PeerRequestQueue::Outcome why) {
    const auto self = weak.lock();
    if (!self) return;
    const auto askers = viewersNamed(*self, ids);
    if (askers.empty()) return;
    std::string cause;
    switch (why) {
      case PeerRequestQueue::Outcome::peerBusy: cause = "as many of its requests wait as it may have"; break;
      case PeerRequestQueue::Outcome::sourceBusy:
        cause = "as many requests from " + peerText(askers.front()->sourceAddress) + " wait as may";
        break;
      case PeerRequestQueue::Outcome::hostBusy: cause = "the host has as many requests waiting as it takes"; break;
      case PeerRequestQueue::Outcome::displaced:
        cause = "it gave way to a request of a viewer with control";
        break;
      default: cause = "the host is stopping"; break;
    }
    for (const auto& asker : askers) {
      self->logFromPeer(Log::warn, "busy", *asker,
                        std::string(requestName(kind)) + " request from '" + peerText(asker->peerName()) +
                            "' refused: " + cause);
    }
    refuse(askers, why);
  };
  const auto outcome = peerRequests_.submit(
      {.peer = viewer->peer, .viewer = viewer->id, .control = viewer->grantedAccess == AccessMode::fullControl}, kind,
      std::move(sameAs),
      [weak = weak_from_this(), work = std::move(work)](const std::vector<std::string>& ids) {
        const auto self = weak.lock();
        if (!self) return false;
        // Nothing is done for viewers that have gone.
        const auto askers = viewersNamed(*self, ids);
        return !askers.empty() && work(askers);
      },
      refusal);
  if (!PeerRequestQueue::accepted(outcome)) refusal({viewer->id}, outcome);
  return outcome;
}

void HostAgent::handleWindowListRequest(const std::shared_ptr<ViewerSession>& viewer) {
  // Every viewer of a peer that asks while one of its requests waits gets that one's answer.
  queuePeerRequest(
      viewer, PeerRequestQueue::Kind::windowList, std::string(),
      [this](const auto& askers) {
        std::vector<ShareableWindowInfo> windows;
        try {
          windows = services_.windowSharing->listShareableWindows();
        } catch (const std::exception&) {
          windows.clear();
        }
        const auto list = ControlMessage::windowList(
            {.windows = std::move(windows), .activeWindowID = services_.windowSharing->activeSharedWindowID()});
        for (const auto& asker : stillViewers(*this, askers)) asker->send(list);
        return false;
      },
      // A window list cannot say it was refused: it is answered as one whose windows could not be listed, the
      // shared window still named.
      [this](const auto& askers, PeerRequestQueue::Outcome) {
        const auto list =
            ControlMessage::windowList({.windows = {}, .activeWindowID = services_.windowSharing->activeSharedWindowID()});
        for (const auto& asker : askers) asker->send(list);
      });
}

void HostAgent::handleAppList(const AppListRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // The subscription holds at once; the list is made behind the stream and input.
  viewer->appListSubscribed = request.subscribe;
  const bool includeInstalled = request.includeInstalled.value_or(false);
  // A request with the installed apps and one without ask different things: each has its own answer.
  queuePeerRequest(
      viewer, PeerRequestQueue::Kind::appList, includeInstalled ? "installed" : "running",
      [this, includeInstalled](const auto& askers) {
        AppListPayload list = services_.appCatalog->appList(referenceDisplayBounds(), includeInstalled);
        {
          AppListPayload running = list;
          running.installed.reset();
          std::lock_guard guard(sessionLock_);
          lastAppList_ = std::move(running);
        }
        const auto answer = ControlMessage::appList(std::move(list));
        for (const auto& asker : stillViewers(*this, askers)) asker->send(answer);
        updateAppListTimer();
        return false;
      },
      // An app list cannot say it was refused: it is answered with the running apps as the host last listed
      // them (nothing when it has not), without the installed ones, and costs no new look.
      [this](const auto& askers, PeerRequestQueue::Outcome) {
        AppListPayload last;
        {
          std::lock_guard guard(sessionLock_);
          if (lastAppList_) last = *lastAppList_;
        }
        const auto answer = ControlMessage::appList(std::move(last));
        for (const auto& asker : askers) asker->send(answer);
      });
  if (!request.subscribe) updateAppListTimer();
}

void HostAgent::handleAppIcons(const AppIconRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  // The app IDs asked for, and how many of them have been dealt with: shared by the work, one icon at each
  // turn so other peers' requests come in between, and the refusal, which may come between two turns.
  struct Icons {
    std::vector<std::string> ids;
    std::int64_t size = 0;
    std::size_t next = 0;
  };
  auto icons = std::make_shared<Icons>();
  for (std::size_t i = 0; i < request.appIDs.size() && i < maxAppIconsPerRequest; ++i) {
    icons->ids.push_back(request.appIDs[i].str());
  }
  if (icons->ids.empty()) return;
  icons->size = request.size.value_or(defaultAppIconSize);
  queuePeerRequest(
      viewer, PeerRequestQueue::Kind::appIcons, std::nullopt,
      [this, icons](const auto& askers) {
        const std::string& id = icons->ids[icons->next++];
        if (auto png = services_.appCatalog->iconPNG(id, icons->size)) {
          const auto icon = ControlMessage::appIcon({.appID = Text(id), .png = std::move(*png)});
          for (const auto& asker : stillViewers(*this, askers)) asker->send(icon);
        }
        return icons->next < icons->ids.size();
      },
      // No icon message can say it was refused, and an app whose icon is not found gets none: the next icon
      // the request would have brought comes empty, a PNG of no bytes that no viewer can take for a picture.
      // One message, however many icons were asked for: a refusal costs the host next to nothing.
      [icons](const auto& askers, PeerRequestQueue::Outcome) {
        const auto icon = ControlMessage::appIcon({.appID = Text(icons->ids[icons->next]), .png = {}});
        for (const auto& asker : askers) asker->send(icon);
      });
}

void HostAgent::handleScreenshot(const ScreenshotRequest& request, const std::shared_ptr<ViewerSession>& viewer) {
  std::optional<std::uint32_t> windowID;
  if (const auto placed = services_.deviceScreen->placedWindow()) windowID = placed->windowID;
  const auto display = streamDisplayID();
  // The window's or the display's own pixels: a picture drawn larger holds nothing more and costs several
  // times the work.
  const double minimumScale = 1.0;
  queuePeerRequest(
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
      },
      [id = request.id](const auto& askers, PeerRequestQueue::Outcome why) {
        const char* refusal = stoppingScreenshotReason;
        switch (why) {
          case PeerRequestQueue::Outcome::peerBusy: refusal = screenshotsWaitingReason; break;
          case PeerRequestQueue::Outcome::sourceBusy: refusal = sourceBusyScreenshotReason; break;
          case PeerRequestQueue::Outcome::hostBusy:
          case PeerRequestQueue::Outcome::displaced: refusal = hostBusyScreenshotReason; break;
          default: break;
        }
        for (const auto& asker : askers) {
          asker->send(ControlMessage::screenshot(
              {.id = id, .jpeg = std::nullopt, .width = 0, .height = 0, .error = Text(refusal)}));
        }
      });
}

}  // namespace kelvarin
