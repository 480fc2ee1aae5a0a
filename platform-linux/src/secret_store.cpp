/*
 * Looks up, stores and deletes passwords in the desktop's Secret Service through libsecret, keyed
 * by a service and an account string under one shared schema. service_available asks the session
 * bus whether such a service runs or could be started, without starting it. The calls block, and a
 * libsecret failure comes back as text in the returned error.
 */
#include "corvane_platform_linux/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace corvane_platform_linux::secret_store {

namespace {

// Static, so the pointer stays valid for each call. DONT_MATCH_NAME makes searches go by the two
// attributes alone, so items saved under another schema name are found as well; the null name ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {kSchema,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Consumes error: the caller must not free it or read it afterwards.
std::string take_error(GError* error, const char* what) {
  std::string text = what;
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

// A null reply, timeout included, counts as no. method also picks how the reply is unpacked: a
// boolean for NameHasOwner, a list of strings for anything else.
bool bus_says_true(GDBusConnection* bus, const char* method, GVariant* args, int timeout_ms) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool yes = false;
  if (g_str_equal(method, "NameHasOwner")) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    yes = owned != FALSE;
  } else {
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    // &s lends the string out of reply, which is therefore released only after the loop.
    while (g_variant_iter_next(names, "&s", &name)) {
      if (g_str_equal(name, "org.freedesktop.secrets")) yes = true;
    }
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return yes;
}

}  // namespace

std::expected<bool, std::string> lookup(std::string_view service, std::string_view account,
                                        const std::function<void(std::string_view)>& take) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                nullptr);
  // Checked before the null test: null without an error means that no such item exists, which is
  // not a failure.
  if (error != nullptr) return std::unexpected(take_error(error, "Secret Service lookup failed"));
  if (password == nullptr) return false;
  const std::string_view text(password);
  const bool utf8 = g_utf8_validate(password, static_cast<gssize>(text.size()), nullptr) != FALSE;
  // The view points into libsecret's buffer, which is wiped and freed on the next line, so take
  // must copy what it keeps.
  if (utf8) take(text);
  secret_password_free(password);
  if (!utf8) return std::unexpected(std::string("the stored password is not UTF-8"));
  return true;
}

std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view label,
                                       std::string_view password) {
  const std::string s(service), a(account), l(label);
  // libsecret takes the password as a C string; the copy is wiped here.
  std::string p(password);
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), p.c_str(), nullptr,
                                                 &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // Before the error check, so the copy is wiped on failure too.
  secret_password_wipe(p.data());
  if (!ok) return std::unexpected(take_error(error, "Secret Service store failed"));
  return {};
}

std::expected<void, std::string> clear(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // The boolean result is ignored: deleting an item that is not there succeeds.
  if (error != nullptr) return std::unexpected(take_error(error, "Secret Service delete failed"));
  return {};
}

bool service_available(std::chrono::milliseconds bound) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // A connection of its own: the process-wide session connection would keep
  // the first bus for good.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const int timeout = static_cast<int>(bound.count());
  // A running service answers the first question; the second is asked only after a no, since the
  // bus could still start one on demand.
  const bool yes = bus_says_true(bus, "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), timeout) ||
                   bus_says_true(bus, "ListActivatableNames", nullptr, timeout);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return yes;
}

}  // namespace corvane_platform_linux::secret_store
