/*
 * Reads desktop entry files from a list of data folders and finds and decodes the icons they name.
 * The folder order, taken from the environment or given by the caller, sets the order of the entry
 * list and which folder wins an icon lookup. entries() walks the applications folders on each
 * call, but parses the files again only when the folder times differ from those kept with the
 * cached list. The icon path is separate: icon() resolves a name with findIcon() and hands the
 * file to loadIconFile(), which decodes PNG or SVG into RGBA. Only entries() takes the mutex; icon
 * lookups read just the folder list.
 */
#include "KelvarinPlatform/Linux/XdgDesktopEntries.h"

#include <librsvg/rsvg.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvarin::platform {

namespace {

namespace fs = std::filesystem;

// Entry files are small; a huge one is not read.
constexpr std::uintmax_t maxEntryBytes = 1 << 20;
constexpr std::uintmax_t maxIconBytes = 8 << 20;

// Splits at semicolons and drops empty items, so a closing semicolon adds nothing: `a\;b;c;` gives
// "a;b" and "c". Only the escaped semicolon is resolved here; any other backslash stays in the
// item.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      item += ';';
      ++i;
    } else if (value[i] == ';') {
      if (!item.empty()) items.push_back(std::move(item));
      // A moved-from string has an unspecified value, so it is cleared before the next item is
      // built.
      item.clear();
    } else {
      item += value[i];
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// Taking off the carriage return lets files with CRLF line ends parse like the others. Text of
// nothing but blanks gives an empty string.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// The size is checked before anything is read, so a file over the limit costs no memory. An empty
// file gives an empty string, not nullopt.
std::optional<std::string> readSmallFile(const fs::path& file, std::uintmax_t limit) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The byte limit bounds only the compressed file. The picture's own size is known once the header
// is read, and is checked before the pixel buffer is allocated: at most 4096 x 4096 x 4 bytes, or
// 64 MiB.
std::optional<RgbaImage> loadPng(const fs::path& file) {
  const auto bytes = readSmallFile(file, maxIconBytes);
  if (!bytes) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must come after the header read, which fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it. libpng then converts whatever the file holds to four
  // bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage result{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, as the buffer was sized.
  if (!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return result;
}

// Renders straight at the asked size, so the result needs no scaling afterwards. The caller has
// made sure that `size` is positive.
std::optional<RgbaImage> loadSvg(const fs::path& file, int size) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(file.c_str(), &error);
  if (!handle) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cairo = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  const bool drawn = rsvg_handle_render_document(handle, cairo, &viewport, &error);
  if (error) g_error_free(error);
  cairo_destroy(cairo);
  // Pending drawing must reach the memory before the pixels are read directly.
  cairo_surface_flush(surface);
  std::optional<RgbaImage> result;
  // Cairo returns an error surface instead of null when creation fails, so its status is checked
  // before its data is touched.
  if (drawn && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
      // Rows are found through Cairo's stride, counted in bytes, while the output rows are packed
      // without padding.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < size; ++x) {
        // Cairo keeps premultiplied native-endian ARGB.
        const std::uint32_t argb = row[x];
        const std::uint32_t a = argb >> 24;
        std::uint8_t* out = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
        // Divides the alpha back out, rounding to nearest: c = 64 at a = 128 gives (16320 + 64) /
        // 128 = 128. Fully transparent pixels become 0, which avoids dividing by zero, and the cap
        // keeps a colour above its alpha from wrapping in the byte.
        const auto unpremultiplied = [a](std::uint32_t c) {
          return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        };
        out[0] = unpremultiplied((argb >> 16) & 0xFF);
        out[1] = unpremultiplied((argb >> 8) & 0xFF);
        out[2] = unpremultiplied(argb & 0xFF);
        out[3] = static_cast<std::uint8_t>(a);
      }
    }
    result = std::move(image);
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return result;
}

}  // namespace

// The extension alone picks the decoder. Anything not named as SVG is tried as PNG, so a file in
// another format gives nullopt.
std::optional<RgbaImage> loadIconFile(const fs::path& file, int size) {
  if (size <= 0) return std::nullopt;
  const std::string extension = file.extension().string();
  if (extension == ".svg" || extension == ".svgz") return loadSvg(file, size);
  auto picture = loadPng(file);
  if (!picture) return std::nullopt;
  return scaledSquare(*picture, size);
}

// The user's folder comes first, so its icons are found before the system's at the same size. A
// relative XDG_DATA_HOME counts as unset and falls back to HOME; with neither usable, only the
// system folders remain.
std::vector<fs::path> XdgDesktopEntries::dataFoldersFromEnvironment() {
  std::vector<fs::path> folders;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (dataHome && *dataHome == '/') {
    folders.emplace_back(dataHome);
  } else if (home && *home == '/') {
    folders.push_back(fs::path(home) / ".local/share");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable is treated like an unset one.
  const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ':')) {
    // Relative folders would depend on where the host was started.
    if (!item.empty() && item.front() == '/') folders.emplace_back(item);
  }
  return folders;
}

XdgDesktopEntries::XdgDesktopEntries() : XdgDesktopEntries(dataFoldersFromEnvironment()) {}

XdgDesktopEntries::XdgDesktopEntries(std::vector<fs::path> dataFolders) : dataFolders_(std::move(dataFolders)) {}

// Resolves one level of escapes in a single pass, so `a\sb` becomes "a b" and a doubled backslash
// becomes one that is not read again. A lone backslash at the end is kept.
std::string XdgDesktopEntries::unescape(const std::string& value) {
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      result += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': result += ' '; break;
      case 'n': result += '\n'; break;
      case 't': result += '\t'; break;
      case 'r': result += '\r'; break;
      case '\\': result += '\\'; break;
      default:
        // Other escapes (\; in lists, the quoting of Exec) are kept for the next reader.
        result += '\\';
        result += value[i];
    }
  }
  return result;
}

// Returns nullopt only when the text has no [Desktop Entry] group. Type, Hidden and NoDisplay are
// recorded but filter nothing, so choosing what to show is left to the caller. A repeated key
// overwrites the earlier value, and unknown keys and groups are passed over.
std::optional<DesktopEntry> XdgDesktopEntries::parse(const std::string& text, const std::string& id,
                                                     const fs::path& path) {
  DesktopEntry entry;
  entry.id = id;
  entry.path = path;
  bool sawMain = false;
  std::string group;
  std::map<std::string, DesktopEntryAction> actions;
  std::vector<std::string> actionOrder;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A header without its closing bracket clears the group, so the keys below it are ignored
      // instead of joining the previous group.
      group = line.back() == ']' ? line.substr(1, line.size() - 2) : std::string();
      if (group == "Desktop Entry") sawMain = true;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if (group == "Desktop Entry") {
      if (key == "Type") {
        entry.type = value;
      } else if (key == "Name") {
        entry.name = unescape(value);
      } else if (key.rfind("Name[", 0) == 0 && key.back() == ']') {
        // Takes the text between the brackets: "Name[de]" has 8 characters, so 2 are taken from
        // position 5, giving "de".
        entry.localizedNames[key.substr(5, key.size() - 6)] = unescape(value);
      } else if (key == "Exec") {
        entry.exec = unescape(value);
      } else if (key == "TryExec") {
        entry.tryExec = unescape(value);
      } else if (key == "Icon") {
        entry.icon = unescape(value);
      } else if (key == "Categories") {
        entry.categories = splitList(value);
      } else if (key == "StartupWMClass") {
        entry.startupWMClass = unescape(value);
      } else if (key == "NoDisplay") {
        entry.noDisplay = value == "true";
      } else if (key == "Hidden") {
        entry.hidden = value == "true";
      } else if (key == "Terminal") {
        entry.terminal = value == "true";
      } else if (key == "Actions") {
        actionOrder = splitList(value);
      }
    } else if (group.rfind("Desktop Action ", 0) == 0) {
      // The prefix is 15 characters long; what follows it is the action's id. Groups are collected
      // by id because they may come before or after the Actions key.
      auto& action = actions[group.substr(15)];
      if (key == "Name") action.name = unescape(value);
      if (key == "Exec") action.exec = unescape(value);
    }
  }
  if (!sawMain) return std::nullopt;
  // The Actions key decides which actions exist and their order. A listed id without a group or an
  // Exec is dropped, as is a group that is not listed.
  for (const auto& actionID : actionOrder) {
    const auto found = actions.find(actionID);
    if (found == actions.end() || found->second.exec.empty()) continue;
    DesktopEntryAction action = found->second;
    action.id = actionID;
    entry.actions.push_back(std::move(action));
  }
  return entry;
}

// The returned list is never changed after it is built; a reload makes a new one, so a caller may
// keep the old list for as long as it holds the pointer.
std::shared_ptr<const std::vector<DesktopEntry>> XdgDesktopEntries::entries() {
  std::lock_guard guard(mutex_);
  // Every applications folder and its subfolders, with their modification times: the list is read
  // again only when one of them changed.
  std::map<fs::path, fs::file_time_type> stamps;
  std::vector<std::pair<fs::path, fs::path>> files;  // (applications folder, file)
  for (const auto& data : dataFolders_) {
    const fs::path folder = data / "applications";
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    stamps[folder] = fs::last_write_time(folder, error);
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error)) {
        stamps[it->path()] = fs::last_write_time(it->path(), error);
      } else if (it->path().extension() == ".desktop") {
        found.push_back(it->path());
      }
    }
    // Directory iteration has no set order; sorting keeps the list the same from one reading to
    // the next.
    std::sort(found.begin(), found.end());
    for (auto& file : found) files.emplace_back(folder, std::move(file));
  }
  // The null test matters when no applications folder exists: the stamps are then empty on the
  // first call too, and equal to the initial ones.
  if (cached_ && stamps == stamps_) return cached_;
  auto list = std::make_shared<std::vector<DesktopEntry>>();
  for (const auto& [folder, file] : files) {
    // The id is the path below the applications folder without its last extension, slashes turned
    // to dashes: "kde/foo.desktop" gives "kde-foo". The same id in two data folders yields two
    // entries, the earlier folder's first.
    std::string id = fs::relative(file, folder).replace_extension().string();
    std::replace(id.begin(), id.end(), '/', '-');
    const auto text = readSmallFile(file, maxEntryBytes);
    // A file that cannot be read or parsed is left out without failing the rest.
    if (!text) continue;
    if (auto entry = parse(*text, id, file)) list->push_back(std::move(*entry));
  }
  cached_ = std::move(list);
  stamps_ = std::move(stamps);
  return cached_;
}

// An absolute path is taken as it stands or not at all. A name is looked up first in the sized
// hicolor folders, then among the scalable icons, then in pixmaps.
std::optional<fs::path> XdgDesktopEntries::findIcon(const std::string& name, int size) const {
  std::error_code error;
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    if (fs::is_regular_file(name, error)) return fs::path(name);
    return std::nullopt;
  }
  // A theme name never holds a path.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  static const int themeSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};
  // The smallest picture at least as large as asked, else the largest there is.
  std::vector<int> order;
  for (const int s : themeSizes) {
    if (s >= size) order.push_back(s);
  }
  // For size 40 the order becomes 48, 64, 96, 128, 256, 512, then 32, 24, 22, 16.
  for (auto it = std::rbegin(themeSizes); it != std::rend(themeSizes); ++it) {
    if (*it < size) order.push_back(*it);
  }
  // Size is the outer loop, so a better-fitting picture in a later data folder wins over a worse
  // one in an earlier folder.
  for (const int s : order) {
    for (const auto& data : dataFolders_) {
      const auto file = data / "icons/hicolor" / (std::to_string(s) + "x" + std::to_string(s)) / "apps" / (name + ".png");
      if (fs::is_regular_file(file, error)) return file;
    }
  }
  for (const auto& data : dataFolders_) {
    const auto file = data / "icons/hicolor/scalable/apps" / (name + ".svg");
    if (fs::is_regular_file(file, error)) return file;
  }
  for (const auto& data : dataFolders_) {
    for (const char* extension : {".png", ".svg"}) {
      const auto file = data / "pixmaps" / (name + extension);
      if (fs::is_regular_file(file, error)) return file;
    }
  }
  return std::nullopt;
}

std::optional<RgbaImage> XdgDesktopEntries::icon(const std::string& iconName, int size) {
  const auto file = findIcon(iconName, size);
  if (!file) return std::nullopt;
  return loadIconFile(*file, size);
}

}  // namespace kelvarin::platform
