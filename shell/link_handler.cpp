/*
 * Makes the program the desktop's opener for links of its scheme, and undoes or queries that.
 * Registering writes a desktop entry for the running executable, loads it back through GIO and
 * sets it as the default for the scheme's MIME type. The entry's name comes from the identifier
 * alone, so removal and the query find what was registered only when they are given the same one.
 */
#include "shell/link_handler.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>

namespace zelv_shell {

namespace fs = std::filesystem;

namespace {

std::string entry_path(std::string_view identifier) {
  return std::string(g_get_user_data_dir()) + "/applications/" + std::string(identifier) + ".desktop";
}

std::string scheme_mime_type(std::string_view scheme) { return "x-scheme-handler/" + std::string(scheme); }

}  // namespace

std::optional<std::string> handler_entry(std::string_view name, std::string_view exe, std::string_view scheme) {
  // The program in double quotes with ", `, $ and \ escaped; then the
  // key file's own escaping of "\"; "%" doubled for the field codes.
  std::string quoted = "\"";
  for (char c : exe) {
    // A line break in the path would end the Exec line and start a new key.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // A path /opt/a$b is "/opt/a\$b" after the first loop and "/opt/a\\$b" after this one; /opt/5%
  // becomes "/opt/5%%".
  for (char c : quoted) {
    if (c == '\\') exec += "\\\\";
    else if (c == '%') exec += "%%";
    else exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + exec +
         " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + scheme_mime_type(scheme) + ";\n";
}

zelv::Status register_link_handler(std::string_view identifier, std::string_view name, std::string_view scheme) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return zelv::err("the program's path is unknown: " + ec.message());
  auto text = handler_entry(name, exe.string(), scheme);
  if (!text) return zelv::err(std::string("the program's path cannot be written into a desktop entry"));
  const std::string path = entry_path(identifier);
  // An error here is not looked at by itself: without the folder, the write below fails and is
  // reported.
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out.flush()) return zelv::err("the desktop entry " + path + " cannot be written");
  }
  // The rename swaps the finished text in at once, so a reader finds the old entry or the new one,
  // not half of it.
  fs::rename(temp, path, ec);
  if (ec) return zelv::err("the desktop entry " + path + " cannot be written: " + ec.message());
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) return zelv::err("the desktop entry " + path + " cannot be read back");
  GError* error = nullptr;
  bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), scheme_mime_type(scheme).c_str(), &error);
  g_object_unref(info);
  if (!ok) {
    std::string text = "the link handler cannot be registered: " + std::string(error ? error->message : "");
    if (error) g_error_free(error);
    return zelv::err(text);
  }
  return {};
}

zelv::Status unregister_link_handler(std::string_view identifier, std::string_view scheme) {
  std::error_code ec;
  const std::string path = entry_path(identifier);
  // The type is taken off while the file still exists, as the app info is loaded from it.
  if (GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str())) {
    g_app_info_remove_supports_type(G_APP_INFO(info), scheme_mime_type(scheme).c_str(), nullptr);
    g_object_unref(info);
  }
  // Removing a missing file sets no error, so a second call succeeds too.
  fs::remove(path, ec);
  if (ec) return zelv::err("the desktop entry " + path + " cannot be removed: " + ec.message());
  return {};
}

bool link_handler_registered(std::string_view identifier, std::string_view scheme) {
  GAppInfo* info = g_app_info_get_default_for_type(scheme_mime_type(scheme).c_str(), FALSE);
  if (!info) return false;
  const char* id = g_app_info_get_id(info);
  // The id is the entry's file name, so another program's entry as the default gives false even
  // while ours exists.
  bool ours = id && std::string(id) == std::string(identifier) + ".desktop";
  g_object_unref(info);
  return ours;
}

}  // namespace zelv_shell
