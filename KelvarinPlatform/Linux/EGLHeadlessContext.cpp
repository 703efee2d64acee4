/*
 * Creates a GL context in steps that depend on each other: display, initialization, API choice,
 * context, then making it current. A failing step puts its name and EGL error code in `error`, and
 * an already initialized display is terminated. The finished object owns both handles until its
 * destructor runs.
 */
#include "KelvarinPlatform/Linux/EGLHeadlessContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>

namespace kelvarin::platform {

namespace {

constexpr EGLint kGLMajor = 3;
constexpr EGLint kGLMinor = 3;

// eglGetError reports on the thread's latest EGL call, so this has to run before any cleanup call.
std::string eglFailure(const char* step) {
  char text[64];
  std::snprintf(text, sizeof text, "%s failed (0x%04x)", step, static_cast<unsigned>(eglGetError()));
  return text;
}

}  // namespace

std::unique_ptr<EGLHeadlessContext> EGLHeadlessContext::create(std::string& error) {
  const auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (getPlatformDisplay == nullptr) {
    error = "eglGetPlatformDisplayEXT missing";
    return nullptr;
  }
  EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) {
    error = eglFailure("eglGetPlatformDisplayEXT(surfaceless)");
    return nullptr;
  }
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
    error = eglFailure("eglInitialize");
    return nullptr;
  }
  // The bound API is per-thread state that starts as OpenGL ES; without this call eglCreateContext
  // would make an ES context.
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    error = eglFailure("eglBindAPI");
    eglTerminate(display);
    return nullptr;
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               kGLMajor,
                               EGL_CONTEXT_MINOR_VERSION,
                               kGLMinor,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) {
    error = eglFailure("eglCreateContext");
    eglTerminate(display);
    return nullptr;
  }
  std::unique_ptr<EGLHeadlessContext> result(new EGLHeadlessContext(display, context));
  if (!result->makeCurrent()) {
    // `result` already owns both handles, so returning null lets its destructor release them. The
    // error is read first, before those EGL calls replace it.
    error = eglFailure("eglMakeCurrent");
    return nullptr;
  }
  return result;
}

EGLHeadlessContext::~EGLHeadlessContext() {
  // Destroying a context that is still current only marks it for deletion, so it is released
  // first.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
  eglTerminate(display_);
}

bool EGLHeadlessContext::makeCurrent() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

}  // namespace kelvarin::platform
