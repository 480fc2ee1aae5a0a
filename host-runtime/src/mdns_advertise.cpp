/*
 * Publishes the host's service record on the LAN over mDNS and keeps it in step with the machine's
 * IPv4 address. A coroutine makes one look per period: a blocking job finds the current address
 * and gives it to a Readvertiser, which keeps, replaces or withdraws the registration it holds and
 * returns an Outcome for the log. Going on the air means building the record from device id, host
 * name, address and port, publishing it through a responder and wrapping both in a MdnsHandle,
 * whose lifetime is the record's. The Readvertiser takes no lock; it relies on each look being
 * awaited before the next one starts.
 */
#include "corvane_host_runtime/mdns_advertise.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane_core/ip_address_asio.h"
#include "corvane_core/logging.h"
#include "corvane_host_core/io/lan.h"

namespace corvane_host_runtime::mdns_advertise {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace runtime = corvane_core::runtime;

namespace {

// Continuation bytes have the form 10xxxxxx. In "é" (c3 a9) the lead byte gives c3 & c0 = c0, and
// the second byte gives a9 & c0 = 80.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// At most `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte that would be dropped, and it exists because the text is longer
  // than max. If it is a continuation byte the cut would split a character, so end backs up to the
  // lead byte: "aé" (61 c3 a9) with max 2 steps from a9 to c3 and keeps just "a".
  std::size_t end = max;
  while (end > 0 && continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace

std::string short_id(std::string_view device_id) {
  // Without a hyphen find returns npos and the whole id is the head. An id that is empty or starts
  // with a hyphen gives an empty result, which instance_name handles.
  std::string_view head = device_id.substr(0, device_id.find('-'));
  // The first 8 characters (UTF-8 sequences kept whole).
  std::size_t end = 0;
  // Each pass takes one lead byte and then its continuation bytes, so the limit counts characters:
  // eight two-byte characters give 16 bytes.
  for (int chars = 0; end < head.size() && chars < 8; ++chars) {
    ++end;
    while (end < head.size() && continuation_byte(head[end])) ++end;
  }
  return std::string(head.substr(0, end));
}

// Makes one DNS label out of a host name. Dots separate labels, so those left after trimming
// become hyphens: "My.Mac.local." turns into "My.Mac.local", then "My.Mac", then "My-Mac".
std::string instance_label(std::string_view host_name, std::size_t max_bytes) {
  // The root dot has to go first, or the ".local" suffix behind it would not match.
  if (host_name.ends_with('.')) host_name.remove_suffix(1);
  if (host_name.ends_with(".local")) host_name.remove_suffix(6);
  std::string label(host_name);
  for (auto& c : label) {
    if (c == '.') c = '-';
  }
  return std::string(cut_at_boundary(label, max_bytes));
}

std::string instance_name(std::string_view device_id, std::string_view host_name) {
  const std::string id = short_id(device_id);
  if (id.empty()) return instance_label(host_name, std::string::npos);
  // One byte is reserved for the joining hyphen, so an 8-byte id leaves MAX_INSTANCE_BYTES - 9 for
  // the host label. The host part gives way and the id stays whole. The comparison comes before
  // the subtraction because an unsigned difference below zero would wrap to a huge room.
  const std::size_t room = id.size() >= MAX_INSTANCE_BYTES - 1 ? 0 : MAX_INSTANCE_BYTES - 1 - id.size();
  return instance_label(host_name, room) + "-" + id;
}

pm::ServiceRecord service_record(std::string_view device_id, std::string_view host_name, Address ipv4,
                                 std::uint16_t port) {
  pm::ServiceRecord r;
  r.instance = instance_name(device_id, host_name);
  r.service_type = std::string(SERVICE_TYPE);
  // The address is published under a name made from the instance, not under the machine's own host
  // name, so it carries the short id as well.
  r.host_name = r.instance + ".local.";
  r.address = ipv4;
  r.port = port;
  // The TXT entry holds the full device id, since the instance name has at most its first 8
  // characters.
  r.txt = {{"d", std::string(device_id)}, {"v", "1"}};
  return r;
}

// Members are initialised in the order the class declares them, whatever the order here. fullname_
// must therefore stay declared ahead of registration_, which moves from the parameter fullname_
// reads.
MdnsHandle::MdnsHandle(std::shared_ptr<pm::MdnsDaemon> responder, std::unique_ptr<pm::Publication> registration)
    : fullname_(registration ? registration->fullname() : std::string()),
      responder_(std::move(responder)),
      registration_(std::move(registration)) {}

// The record held so far is withdrawn before the other one is taken over. Without the self check,
// moving a handle onto itself would withdraw its own record.
MdnsHandle& MdnsHandle::operator=(MdnsHandle&& other) noexcept {
  if (this != &other) {
    release();
    fullname_ = std::move(other.fullname_);
    registration_ = std::move(other.registration_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

MdnsHandle::~MdnsHandle() { release(); }

// The registration goes first, while this handle still holds the responder it was published
// through. Calling this again on an emptied handle does nothing.
void MdnsHandle::release() noexcept {
  registration_.reset();  // withdraws the record
  responder_.reset();     // and lets go of the responder
}

std::expected<MdnsHandle, std::string> start_advertise(std::string_view device_id, std::string_view host_name,
                                                       Address ipv4, std::uint16_t port,
                                                       const Responders& responders) {
  // There are two ways to have no responder, and both give the same message: no factory was set,
  // or the factory succeeded with a null pointer, as tested below. Neither may reach the publish
  // call.
  if (!responders) return std::unexpected(std::string("no mDNS responder"));
  auto responder = responders();
  if (!responder) return std::unexpected(responder.error());
  if (!*responder) return std::unexpected(std::string("no mDNS responder"));
  const pm::ServiceRecord record = service_record(device_id, host_name, ipv4, port);
  auto registration = (*responder)->publish(record);
  if (!registration) return std::unexpected(registration.error());
  logging::info(LOG_TARGET, "[CV-HOST] mDNS instance label", {{"instance", record.instance}});
  return MdnsHandle(std::move(*responder), std::move(*registration));
}

// An engaged handle_ means a record is up. A failed start leaves it empty, so the next look tries
// again even if the address is the same. For example, looks at A, A, none, B give Advertised,
// Unchanged, Withdrawn, Advertised when each start succeeds.
Outcome Readvertiser::observe(std::optional<Address> now, const StartFn& start) {
  if (!handle_) {
    if (!now) return Unchanged{};
    auto started = start(*now);
    if (!started) return Failed{*now};
    handle_.emplace(std::move(*started));
    ip_ = *now;
    return Advertised{*now};
  }
  if (now && ip_ && *now == *ip_) return Unchanged{};
  // Copied before ip_ is overwritten, because the outcome reports the old address next to the new
  // one.
  const Address last = ip_.value_or(Address{});
  handle_.reset();  // the old record goes before a new one is announced
  if (!now) return Withdrawn{last};
  auto started = start(*now);
  // The old record is already gone here. ip_ still holds its address, but it is not read while
  // handle_ is empty, so a later success is reported as Advertised rather than Readvertised.
  if (!started) return Failed{*now};
  handle_.emplace(std::move(*started));
  ip_ = *now;
  return Readvertised{last, *now};
}

// Unchanged matches no branch, so a steady state logs nothing, while a lasting failure warns on
// every look.
void log_outcome(const Outcome& outcome, std::uint16_t port, std::chrono::seconds period) {
  const auto secs = period.count();
  if (const auto* a = std::get_if<Advertised>(&outcome)) {
    logging::info(LOG_TARGET, "[CV-HOST] mDNS _corvane._tcp advertised", {{"ip", a->ip.to_string()}, {"port", port}});
  } else if (const auto* r = std::get_if<Readvertised>(&outcome)) {
    logging::info(LOG_TARGET, fmt::format("[CV-HOST] mDNS re-advertised ipv4={}", r->to.to_string()),
                  {{"from", r->from.to_string()}, {"ipv4", r->to.to_string()}, {"port", port}});
  } else if (const auto* w = std::get_if<Withdrawn>(&outcome)) {
    logging::info(LOG_TARGET,
                  fmt::format("[CV-HOST] mDNS withdrawn \xe2\x80\x94 no LAN IPv4 (offline / tunnel-only); retrying every {}s",
                              secs),
                  {{"ip", w->last.to_string()}});
  } else if (const auto* f = std::get_if<Failed>(&outcome)) {
    logging::warn(LOG_TARGET,
                  fmt::format("[CV-HOST] mDNS advertise failed \xe2\x80\x94 LAN still works via QR `l`; retrying every {}s",
                              secs),
                  {{"ip", f->ip.to_string()}});
  }
}

namespace {

// Held through a shared pointer to const by both the loop and its blocking jobs, so a job still
// running after the coroutine is destroyed keeps valid strings. A null net counts as having no
// address.
struct TaskInputs {
  std::string device_id;
  std::string host_name;
  std::uint16_t port = 0;
  std::chrono::seconds period{};
  std::shared_ptr<corvane_host_core::traits::NetworkInterfaces> net;
  Responders responders;
};

net::awaitable<void> advertise_loop(std::shared_ptr<const TaskInputs> in) {
  // Shared with the blocking job of each look, which may outlive an
  // aborted task; the record goes with the last holder.
  auto memory = std::make_shared<Readvertiser>();
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Made before it is awaited: g++ 12 destroys a lambda temporary of a
    // co_await expression twice.
    auto look = runtime::spawn_blocking([in, memory] {
      std::optional<Address> now;
      if (in->net) {
        if (auto v4 = corvane_host_core::transport::lan::advertise_ipv4_for_port(*in->net, in->port)) {
          now = corvane_core::ip::from_asio(net::ip::address(*v4));
        }
      }
      // Capturing by reference is fine because observe calls the start function before it returns
      // and does not store it.
      return memory->observe(now, [&](Address ip) {
        return start_advertise(in->device_id, in->host_name, ip, in->port, in->responders);
      });
    });
    const Outcome outcome = co_await std::move(look);
    log_outcome(outcome, in->port, in->period);
    // Counting from the last due time keeps the rhythm steady: with a 30 s period, a look that
    // takes 2 s is followed by one at 30 s, not 32 s. After a 70 s look, next would be 30 s,
    // already past, so it is moved to the present.
    next += in->period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a late look is not followed by a burst
    timer.expires_at(next);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace

AdvertiseTask spawn_advertise_task(std::string device_id, std::string host_name, std::uint16_t port,
                                   std::chrono::seconds period,
                                   std::shared_ptr<corvane_host_core::traits::NetworkInterfaces> net,
                                   Responders responders) {
  auto inputs = std::make_shared<const TaskInputs>(
      TaskInputs{std::move(device_id), std::move(host_name), port, period, std::move(net), std::move(responders)});
  return AdvertiseTask(
      runtime::spawn(runtime::shared().executor(), LOG_TARGET, "mDNS advertiser", advertise_loop(std::move(inputs))));
}

}  // namespace corvane_host_runtime::mdns_advertise
