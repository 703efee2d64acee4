#pragma once

#include <memory>
#include <string>

namespace kelvarin::platform {

// An OpenGL 3.3 core context with no window and no display server (Mesa's surfaceless EGL platform),
// for offscreen rendering. Current on the thread that made it.
class EGLHeadlessContext {
 public:
  // Null, with the reason in `error`, when no such context can be made here.
  static std::unique_ptr<EGLHeadlessContext> create(std::string& error);
  ~EGLHeadlessContext();
  EGLHeadlessContext(const EGLHeadlessContext&) = delete;
  EGLHeadlessContext& operator=(const EGLHeadlessContext&) = delete;

  bool makeCurrent();

 private:
  EGLHeadlessContext(void* display, void* context) : display_(display), context_(context) {}
  void* display_;
  void* context_;
};

}  // namespace kelvarin::platform
