/*
 * Decides whether this launch becomes the running instance or passes itself to one, using
 * ownership of a D-Bus name as the lock. `claim_instance` exports an object, asks for the name
 * and, when another process owns it, withdraws the object and calls `Open` on the owner. In the
 * owner, `on_method` unpacks that call and runs the stored hand-over function. Calls arrive
 * through the GLib main context that was current at registration, so they wait until its loop
 * runs. `deep_link_of` stands apart and picks a link out of an argument list.
 */
#include "shell/instance.hpp"

#include <gio/gio.h>

#include <cctype>

namespace zelv_shell {

namespace {

constexpr const char* kObjectPath = "/app/zelv/desktop/Instance";
constexpr const char* kInterface = "app.zelv.desktop.Instance";
constexpr const char* kIntrospection =
    "<node><interface name='app.zelv.desktop.Instance'>"
    "<method name='Open'><arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";
// org.freedesktop.DBus.RequestName: flags and answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void on_method(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (g_strcmp0(method, "Open") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // `as` yields an iterator this function must free, while `&s` only borrows the text inside
  // `parameters`.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  // Copied before the reply, because answering gives up the invocation, which keeps `parameters`
  // and so the borrowed text alive.
  std::string dir = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The reply leaves before the launch is acted on: a link that ends this
  // process must not take the reply with it, or the other launch, finding
  // no answer and the databases free, would start a second window.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  (*static_cast<HandOver*>(data))(std::move(args), std::move(dir));
}

}  // namespace

InstanceClaim claim_instance(std::string_view bus_name, const std::vector<std::string>& args, const std::string& cwd,
                             HandOver on_handover) {
  // The copy gives a NUL-terminated text, which a string_view does not promise.
  std::string name(bus_name);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return {InstanceRole::NoBus, take_error(error)};

  // The object is served before the name is taken, so a hand-over that
  // follows the name at once finds it.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!info) return {InstanceRole::NoBus, take_error(error)};
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  auto* handler = new HandOver(std::move(on_handover));  // lives as long as the registration
  guint registration = g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &vtable, handler,
                                                         [](gpointer p) { delete static_cast<HandOver*>(p); }, &error);
  g_dbus_node_info_unref(info);
  if (registration == 0) return {InstanceRole::NoBus, take_error(error)};

  // With the do-not-queue flag the bus refuses a taken name outright; otherwise this process would
  // wait in line and could become the owner later.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    g_dbus_connection_unregister_object(bus, registration);
    return {InstanceRole::NoBus, take_error(error)};
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // The connection keeps its reference here, since the name and the object last only as long as it
  // does.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return {InstanceRole::First, {}};

  // Another instance owns the name: hand this launch over to it.
  g_dbus_connection_unregister_object(bus, registration);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&list, "s", a.c_str());
  // The type text reads as "as" followed by "s": the arguments, then the folder. The owner has
  // 10000 ms to answer, so one whose loop does not run within that time makes this launch end up
  // as `NoBus`.
  GVariant* done = g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "Open",
                                               g_variant_new("(ass)", &list, cwd.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!done) return {InstanceRole::NoBus, "the running instance did not take the launch: " + take_error(error)};
  g_variant_unref(done);
  g_object_unref(bus);
  return {InstanceRole::HandedOver, {}};
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args, std::string_view scheme) {
  if (args.size() != 2) return std::nullopt;
  const std::string& link = args[1];
  // The length test comes first so that the index is in range, and it asks for something after the
  // colon: with scheme "zelv", "zelv:" has 5 characters and is refused, "zelv:x" has 6 and goes
  // on.
  if (link.size() <= scheme.size() + 1 || link[scheme.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(link[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return std::nullopt;
  return link;
}

}  // namespace zelv_shell
