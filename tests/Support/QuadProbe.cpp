// The floor under the client's draw: one frame-sized picture uploaded and drawn as a bare textured quad in
// an SDL window, the way the client's video window draws (OpenGL 3.3 core, double-buffered, swap
// interval 1), with nothing else: no filter, no overlay, no second pass.
//
//   kelvarin-quad-probe [--window WxH] [--frame WxH] [--format nv12|bgra] [--frames N] [--fps N]
//
// Each frame uploads the picture's planes (NV12: an R8 luma and an RG8 chroma texture, converted in the
// shader; BGRA: one texture), draws one full-window quad and swaps; the time from the first upload to the
// end of the swap is printed as "draw <µs>" per frame, then "frames <n> p50 <ms> p99 <ms>". Frames are
// paced at N per second (default 30) like a stream's. Run it on the desktop and with the GL settings of
// the client it is compared with (LIBGL_ALWAYS_SOFTWARE for llvmpipe).
#include <SDL2/SDL.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVertex = R"GLSL(#version 330 core
out vec2 uv;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), gl_VertexID < 2 ? 1.0 : 0.0);
  gl_Position = vec4(2.0 * c.x - 1.0, 1.0 - 2.0 * c.y, 0.0, 1.0);
  uv = c;
}
)GLSL";

constexpr const char* kFragmentNV12 = R"GLSL(#version 330 core
uniform sampler2D luma;
uniform sampler2D chroma;
in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
  float y = (texture(luma, uv).r - 16.0 / 255.0) * 255.0 / 219.0;
  vec2 c = (texture(chroma, uv).rg - 0.5) * 255.0 / 224.0;
  color = vec4(clamp(vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x), 0.0, 1.0), 1.0);
}
)GLSL";

constexpr const char* kFragmentBGRA = R"GLSL(#version 330 core
uniform sampler2D luma;
in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(luma, uv); }
)GLSL";

GLuint compile(GLenum stage, const char* source) {
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::fprintf(stderr, "shader: %s\n", log);
    std::exit(1);
  }
  return shader;
}

struct Plane {
  GLuint texture = 0;
  GLint internalFormat;
  GLenum format;
  int width, height, bytesPerTexel;
  std::vector<unsigned char> bytes;
};

Plane makePlane(GLint internalFormat, GLenum format, int width, int height, int bytesPerTexel) {
  Plane plane{0, internalFormat, format, width, height, bytesPerTexel, {}};
  plane.bytes.resize(static_cast<std::size_t>(width) * height * bytesPerTexel);
  for (std::size_t i = 0; i < plane.bytes.size(); ++i) plane.bytes[i] = static_cast<unsigned char>(i * 7 + i / 4093);
  glGenTextures(1, &plane.texture);
  glBindTexture(GL_TEXTURE_2D, plane.texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE, nullptr);
  return plane;
}

void upload(const Plane& plane) {
  glBindTexture(GL_TEXTURE_2D, plane.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, plane.width);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, plane.width, plane.height, plane.format, GL_UNSIGNED_BYTE,
                  plane.bytes.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int windowWidth = 1280, windowHeight = 720, frameWidth = 1280, frameHeight = 720, frames = 150, fps = 30;
  std::string format = "nv12";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--window") {
      if (std::sscanf(next().c_str(), "%dx%d", &windowWidth, &windowHeight) != 2) return 2;
    } else if (arg == "--frame") {
      if (std::sscanf(next().c_str(), "%dx%d", &frameWidth, &frameHeight) != 2) return 2;
    } else if (arg == "--format") {
      format = next();
    } else if (arg == "--frames") {
      frames = std::atoi(next().c_str());
    } else if (arg == "--fps") {
      fps = std::max(1, std::atoi(next().c_str()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (format != "nv12" && format != "bgra") return 2;

  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("kelvarin-quad-probe", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        windowWidth, windowHeight, SDL_WINDOW_OPENGL);
  SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!context) {
    std::fprintf(stderr, "no GL window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetSwapInterval(1);

  const bool nv12 = format == "nv12";
  const GLuint program = glCreateProgram();
  glAttachShader(program, compile(GL_VERTEX_SHADER, kVertex));
  glAttachShader(program, compile(GL_FRAGMENT_SHADER, nv12 ? kFragmentNV12 : kFragmentBGRA));
  glLinkProgram(program);
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "luma"), 0);
  if (nv12) glUniform1i(glGetUniformLocation(program, "chroma"), 1);
  GLuint vertexArray = 0;
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);

  std::vector<Plane> planes;
  if (nv12) {
    planes.push_back(makePlane(GL_R8, GL_RED, frameWidth, frameHeight, 1));
    planes.push_back(makePlane(GL_RG8, GL_RG, (frameWidth + 1) / 2, (frameHeight + 1) / 2, 2));
  } else {
    planes.push_back(makePlane(GL_RGBA8, GL_BGRA, frameWidth, frameHeight, 4));
  }

  std::vector<double> millis;
  auto next = std::chrono::steady_clock::now();
  for (int frame = 0; frame < frames; ++frame) {
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
    }
    int drawableWidth = 0, drawableHeight = 0;
    SDL_GL_GetDrawableSize(window, &drawableWidth, &drawableHeight);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < planes.size(); ++i) {
      glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
      upload(planes[i]);
    }
    glViewport(0, 0, drawableWidth, drawableHeight);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    SDL_GL_SwapWindow(window);
    const auto end = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double, std::milli>(end - start).count();
    if (frame >= 5) {  // the first swaps also size the buffers
      millis.push_back(elapsed);
      std::printf("draw %lld\n", static_cast<long long>(elapsed * 1000));
    }
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
  }
  std::printf("frames %zu p50 %.2f p99 %.2f\n", millis.size(), percentile(millis, 0.5), percentile(millis, 0.99));
  std::fflush(stdout);
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
