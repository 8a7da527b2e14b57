/*
 * Answers whether the page may call an operation by looking its full name up in one fixed table.
 * `is_granted` does the search, `granted_operations` exposes the same table as a view, and
 * `refusal_text` words the answer for a name that failed. The table is constant, so the calls need
 * no order and no locking.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>

namespace zelv_shell {

namespace {

// The size must follow the list by hand. One name too many does not compile, but one too few
// leaves an empty entry at the end, and `is_granted("")` would then be true. A grant only lets the
// name past this check: `plugin:fs|watch` is listed here, yet `fs_call` answers that it is not
// available, and `plugin:fs|stat` still has its path held against the file-system scope.
constexpr std::array<std::string_view, 138> kGranted = {
    // app, with the shell's own version query
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // window: the queries, and the controls of the page's own title bar
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    "plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
    // deep-link
    "plugin:deep-link|get_current", "plugin:deep-link|is_registered", "plugin:deep-link|register",
    "plugin:deep-link|unregister",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // fs (each within the file-system scope)
    "plugin:fs|copy_file", "plugin:fs|create", "plugin:fs|exists", "plugin:fs|fstat", "plugin:fs|ftruncate",
    "plugin:fs|lstat", "plugin:fs|mkdir", "plugin:fs|open", "plugin:fs|read", "plugin:fs|read_dir",
    "plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next", "plugin:fs|remove", "plugin:fs|rename", "plugin:fs|seek",
    "plugin:fs|size", "plugin:fs|stat", "plugin:fs|truncate", "plugin:fs|unwatch", "plugin:fs|watch",
    "plugin:fs|write", "plugin:fs|write_file", "plugin:fs|write_text_file",
    // os
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    // process
    "plugin:process|exit", "plugin:process|restart",
    // shell
    "plugin:shell|open",
    // updater
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
};

}  // namespace

// The view points at the constant table, so it stays valid for the whole run and callers neither
// copy nor free it.
std::span<const std::string_view> granted_operations() { return kGranted; }

bool is_granted(std::string_view operation) {
  // The whole name must match, case and plug-in part included: `plugin:fs|read` does not open
  // `plugin:fs|read_link`, and a bare `read` finds nothing. The scan goes from the front because
  // the table is grouped by plug-in and not sorted; `plugin:window|close` stands after
  // `plugin:window|title`, so a binary search could miss names.
  return std::find(kGranted.begin(), kGranted.end(), operation) != kGranted.end();
}

// Does not look at the table itself, so it is meant for names `is_granted` has turned down.
// `plugin:shell|execute` gives "plugin:shell|execute not allowed: the main window's page holds no
// grant for it".
std::string refusal_text(std::string_view operation) {
  return std::string(operation) + " not allowed: the main window's page holds no grant for it";
}

}  // namespace zelv_shell
