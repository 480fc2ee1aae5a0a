// corvane-relay: the relay service two Corvane desktops reach each other
// through when no direct path answers, and the place pairing by code goes
// through. See relay/README.md.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/clock.h"
#include "corvane_core/files.h"
#include "corvane_core/logging.h"
#include "corvane_core/system_random.h"
#include "corvane_relay/engine.h"
#include "corvane_relay/io/server.h"
#include "corvane_relay/io/sqlite_store.h"
#include "corvane_relay/io/tls_identity.h"

namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned short DEFAULT_PORT = 8443;
// Threads that run the connections' I/O when --threads does not say: one
// for each core the process may run on, at most this many. Two let a
// session's reads and its writes run on two cores; on one session as fast
// as it goes, more were measured slower, not faster (each hand-over between
// strands then wakes a sleeping thread more often).
constexpr unsigned MAX_DEFAULT_THREADS = 2;

// Shown on standard output by --help and on standard error after a bad argument. It is plain text
// that the parser in run() does not read, so an option added or changed there has to be changed
// here as well.
constexpr const char* USAGE = R"(usage: corvane-relay [options]

  --state-dir DIR        where the relay keeps its database and TLS files
                         (default $XDG_STATE_HOME/corvane-relay, else ~/.local/state/corvane-relay)
  --listen ADDR:PORT     serve wss:// and https:// there (default [::]:8443, every address);
                         may be given several times; "none" serves no TLS
  --cert FILE --key FILE the server certificate chain and key to use instead of the private CA
  --name NAME            one more host name or address for the private CA's server certificate
  --plain-port PORT      also serve ws:// and http:// on 127.0.0.1:PORT (loopback only)
  --max-connections N, --max-connections-per-address N, --ping-interval SECS,
  --idle-timeout SECS, --handshake-timeout SECS, --slow-reader-timeout SECS,
  --max-failed-codes-per-address N
                         limits (relay/README.md lists every limit and its default)
  --threads N            threads for the connections' I/O (default: one a core, at most 2)
  --test-control         for tests: events on stdout as JSON lines, commands on stdin
  --record-dir DIR       for tests: keep every HTTP request's body and head there
  --log-file FILE        write the log there instead of to stderr
  --version, --help
)";

// What the command line said, before defaults are filled in. An empty path, an empty optional or
// zero threads means the option was not given, and run() settles those cases after parsing.
struct Options {
  std::optional<fs::path> state_dir;
  // Kept as text, but run() adds only entries that endpoint_of has already parsed, plus the
  // built-in default; the later conversion relies on that.
  std::vector<std::string> listen;
  // Set by "--listen none", which wins over other --listen options wherever it stands among them.
  bool no_tls = false;
  fs::path cert, key;
  std::vector<std::string> names;
  std::optional<unsigned short> plain_port;
  corvane_relay::Limits limits;
  bool test_control = false;
  fs::path record_dir;
  fs::path log_file;
  unsigned threads = 0;
};

// Parses the whole text as a T or gives nothing. Null, empty text, a value out of range and
// trailing characters are all refused: "70000" as an unsigned short overflows, and "30s" stops at
// the "s" before the end. Accepting null lets the option tests in run() pass a missing value
// straight in.
template <class T>
std::optional<T> number(const char* text) {
  if (text == nullptr) return std::nullopt;
  T v{};
  const std::string_view t(text);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// "ADDR:PORT", "[V6]:PORT" or ":PORT".
std::optional<tcp::endpoint> endpoint_of(const std::string& text) {
  // The last colon is the one before the port, because an IPv6 address has colons of its own:
  // "[::1]:8443" splits into "[::1]" and 8443.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  auto port = number<unsigned short>(text.c_str() + colon + 1);
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // With no host, ":8443" means the same as "[::]:8443".
  if (host.empty()) host = "::";
  boost::system::error_code ec;
  // Takes numeric addresses only and looks nothing up, so a host name such as "localhost" is
  // refused here.
  const auto address = net::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// A relative XDG_STATE_HOME is passed over, since it would make the state folder depend on the
// directory the relay was started from. Without HOME the path starts at the root.
fs::path default_state_dir() {
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') return fs::path(x) / "corvane-relay";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local" / "state" / "corvane-relay";
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
  // for a line might not see it until much later.
  std::fflush(stdout);
}

// Indent -1 keeps the JSON on one line, which the line-based test channel needs. The replace
// handler substitutes invalid UTF-8; the library's default would throw on it.
void emit_line(const corvane_relay::Json& j) { say(j.dump(-1, ' ', false, corvane_relay::Json::error_handler_t::replace)); }

// A process that serves thousands of connections needs as many descriptors.
void raise_descriptor_limit() {
  rlimit lim{};
  // A process may raise its soft limit up to the hard one without privileges. If either call
  // fails, the relay goes on with the limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Counts the cores this process is allowed to use, not those the machine has. One core gives 1
// thread, eight give 2 through the clamp, and a failed query counts as one core.
unsigned default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(static_cast<unsigned>(cores), 1U, MAX_DEFAULT_THREADS);
}

// A relayed frame is allocated on the thread that reads it and freed on the
// one that writes it. By default glibc hands the pages of such frees back to
// the kernel at once (the thread's arena shrinks, or a large frame was a
// mapping of its own), so every frame faults fresh zeroed pages in again;
// with these the freed memory stays for the next frames.
void keep_freed_frames() {
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
}

// The threads beside main's that run the io_context; stopped and joined
// however main leaves.
class IoThreads {
 public:
  // The threads start running handlers at once, so whatever those handlers use must exist before
  // this object is made. With extra 0 no thread starts and main's own run() does all the work.
  IoThreads(net::io_context& io, unsigned extra) : io_(io) {
    for (unsigned i = 0; i < extra; ++i) {
      threads_.emplace_back([this] {
        try {
          io_.run();
        } catch (const std::exception& e) {
          // An exception leaving a thread function would terminate the process without this
          // message. _Exit skips destructors, because other threads may still be using the objects
          // they would destroy.
          std::fprintf(stderr, "corvane-relay: %s\n", e.what());
          std::_Exit(1);
        }
      });
    }
  }
  ~IoThreads() {
    // Stopping comes before joining: run() in the workers returns only once the context is stopped
    // or out of work, and join would otherwise wait on live listeners.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

 private:
  net::io_context& io_;
  std::vector<std::thread> threads_;
};

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Returns the exit status: 0 after a normal stop, --help or --version, 1 when something fails at
// run time, 2 for a bad command line. The order of the locals matters: store, engine, io_context
// and server each come after what they are built from, and are destroyed in reverse.
int run(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Null when the option is the last argument. The conditions below test it before take() is
    // called.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    // Steps past the value and returns it. Each branch calls it once at most, after its condition
    // has accepted the value, so the next turn of the loop starts at the following option.
    auto take = [&]() {
      ++i;
      return v;
    };
    auto bad = [&]() {
      std::fprintf(stderr, "corvane-relay: bad argument %s\n%s", a.c_str(), USAGE);
      return 2;
    };
    if (a == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      say(std::string("corvane-relay ") + CORVANE_VERSION);
      return 0;
    } else if (a == "--state-dir" && v) {
      opt.state_dir = take();
    } else if (a == "--listen" && v) {
      const std::string l = take();
      if (l == "none") {
        opt.no_tls = true;
      } else if (!endpoint_of(l)) {
        return bad();
      } else {
        opt.listen.push_back(l);
      }
    } else if (a == "--cert" && v) {
      opt.cert = take();
    } else if (a == "--key" && v) {
      opt.key = take();
    } else if (a == "--name" && v) {
      opt.names.emplace_back(take());
    } else if (a == "--plain-port" && number<unsigned short>(v)) {
      opt.plain_port = *number<unsigned short>(take());
    } else if (a == "--max-connections" && number<std::size_t>(v)) {
      opt.limits.max_connections = *number<std::size_t>(take());
    } else if (a == "--max-connections-per-address" && number<std::size_t>(v)) {
      opt.limits.max_connections_per_address = *number<std::size_t>(take());
    } else if (a == "--ping-interval" && number<unsigned>(v)) {
      // Zero is accepted here, unlike for the time-outs below, because a zero interval means that
      // no pings are sent.
      opt.limits.ping_interval = std::chrono::seconds(*number<unsigned>(take()));
    } else if (a == "--idle-timeout" && number<unsigned>(v) && *number<unsigned>(v) > 0) {
      opt.limits.idle_timeout = std::chrono::seconds(*number<unsigned>(take()));
    } else if (a == "--handshake-timeout" && number<unsigned>(v) && *number<unsigned>(v) > 0) {
      opt.limits.handshake_timeout = std::chrono::seconds(*number<unsigned>(take()));
    } else if (a == "--slow-reader-timeout" && number<unsigned>(v) && *number<unsigned>(v) > 0) {
      opt.limits.slow_reader_timeout = std::chrono::seconds(*number<unsigned>(take()));
    } else if (a == "--max-failed-codes-per-address" && number<std::uint32_t>(v)) {
      opt.limits.max_failed_codes_per_address = *number<std::uint32_t>(take());
    } else if (a == "--threads" && number<unsigned>(v) && *number<unsigned>(v) > 0) {
      // Zero is refused because in Options it stands for "not given".
      opt.threads = *number<unsigned>(take());
    } else if (a == "--test-control") {
      opt.test_control = true;
    } else if (a == "--record-dir" && v) {
      opt.record_dir = take();
    } else if (a == "--log-file" && v) {
      opt.log_file = take();
    } else {
      // Reached by unknown options, and also by known ones whose value is missing or fails its
      // test.
      return bad();
    }
  }
  // True when exactly one of the two was given.
  if (opt.cert.empty() != opt.key.empty()) {
    std::fprintf(stderr, "corvane-relay: --cert and --key go together\n");
    return 2;
  }
  if (!opt.no_tls && opt.listen.empty()) opt.listen.push_back("[::]:" + std::to_string(DEFAULT_PORT));
  if (opt.no_tls) opt.listen.clear();
  if (opt.listen.empty() && !opt.plain_port) {
    std::fprintf(stderr, "corvane-relay: nothing to serve (--listen none and no --plain-port)\n");
    return 2;
  }

  // Standard output is for the lines a person reads (and the test events);
  // the log goes to standard error (the journal) or its file.
  try {
    // Both sinks are the _mt kind because several threads may log at once. Opening the file throws
    // when it fails, which is reported below on standard error, as there is no logger yet.
    spdlog::set_default_logger(opt.log_file.empty()
                                   ? spdlog::stderr_color_mt("corvane-relay")
                                   : spdlog::basic_logger_mt("corvane-relay", opt.log_file.string()));
    // Lines below info level may stay in the buffer until a later line at info or above flushes
    // them.
    spdlog::flush_on(spdlog::level::info);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "corvane-relay: log file %s: %s\n", opt.log_file.c_str(), e.what());
    return 1;
  }
  corvane_core::logging::init_from_env();
  // Writing to a pipe or socket whose other end has closed would otherwise kill the process; with
  // the signal ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  keep_freed_frames();

  const fs::path state = opt.state_dir.value_or(default_state_dir());
  if (auto made = corvane_core::files::create_private_dirs(state); !made) {
    std::fprintf(stderr, "corvane-relay: state folder %s: %s\n", state.c_str(), made.error().to_string().c_str());
    return 1;
  }
  auto store = corvane_relay::io::SqliteStore::open(state / "relay.db", opt.limits.max_stored_upload_bytes);
  if (!store) {
    std::fprintf(stderr, "corvane-relay: %s\n", store.error().c_str());
    return 1;
  }
  corvane_relay::EngineOptions eo;
  eo.limits = opt.limits;
  eo.test_control = opt.test_control;
  corvane_relay::Engine engine(**store, corvane_core::random::system_random(), eo);
  // Takes the steady clock and the wall clock together. Loading comes before server.start(), so
  // the kept state is in the engine before the first connection can arrive.
  const corvane_relay::Now started{std::chrono::steady_clock::now(), corvane_core::clock::unix_now_ms()};
  if (auto loaded = engine.load(started); !loaded) {
    std::fprintf(stderr, "corvane-relay: %s\n", loaded.error().c_str());
    return 1;
  }

  corvane_relay::io::ServerOptions so;
  so.limits = opt.limits;
  so.test_control = opt.test_control;
  so.record_dir = opt.record_dir;
  if (opt.test_control) so.emit = emit_line;
  for (const auto& l : opt.listen) so.tls_listen.push_back(*endpoint_of(l));
  if (opt.plain_port) so.plain_listen.emplace_back(net::ip::make_address("127.0.0.1"), *opt.plain_port);

  // Filled only when the private CA is used. The output below takes it as the sign to print the CA
  // file and the URLs.
  std::optional<corvane_relay::io::TlsIdentity> made;
  std::vector<std::string> cert_names;
  // With no TLS listener, no certificate is looked for or made.
  if (!so.tls_listen.empty()) {
    if (!opt.cert.empty()) {
      so.cert_file = opt.cert;
      so.key_file = opt.key;
    } else {
      std::vector<std::string> extra = opt.names;
      for (const auto& ep : so.tls_listen) {
        // A chosen address has to be named in the certificate for clients that dial it to accept
        // it. The unspecified address is not one a client dials, and machine_names already covers
        // the interfaces behind it.
        if (!ep.address().is_unspecified()) extra.push_back(ep.address().to_string());
      }
      const auto names = corvane_relay::io::machine_names(extra);
      auto id = corvane_relay::io::ensure_private_ca(state, names);
      if (!id) {
        std::fprintf(stderr, "corvane-relay: %s\n", id.error().c_str());
        return 1;
      }
      so.cert_file = id->cert_file;
      so.key_file = id->key_file;
      made = *id;
      // Addresses go before names, and this order decides which URL is printed first as the one to
      // enter.
      cert_names = names.ips;
      cert_names.insert(cert_names.end(), names.dns.begin(), names.dns.end());
    }
  }

  const unsigned threads = opt.threads != 0 ? opt.threads : default_threads();
  // The hint matches the threads that will run the context: threads - 1 workers and this one.
  net::io_context io(static_cast<int>(threads));
  corvane_relay::io::Server server(io, engine, so);
  if (auto started_ok = server.start(); !started_ok) {
    std::fprintf(stderr, "corvane-relay: %s\n", started_ok.error().c_str());
    return 1;
  }

  // Needs no lock, as the signal handler and the control channel both run on the engine strand.
  bool stopping = false;
  // The first reason wins and later calls do nothing. The server gets two seconds to close its
  // connections; then io.stop() makes run() return in every thread, which lets the function go on
  // to its end.
  auto stop = [&](const char* why) {
    if (stopping) return;
    stopping = true;
    corvane_core::logging::info(corvane_relay::LOG_TARGET, "stopping", {{"why", why}});
    server.stop(std::chrono::seconds(2), [&io] { io.stop(); });
  };
  // The signals and the control channel are handled on the engine strand.
  net::signal_set signals(server.executor(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (!ec) stop(signo == SIGTERM ? "SIGTERM" : "SIGINT");
  });

  // Asked from the server rather than taken from the options, because with port 0 the system
  // chooses the port.
  const auto bound = server.bound();
  if (opt.test_control) {
    for (const auto& [scheme, ep] : bound) {
      emit_line({{"event", "listening"}, {"scheme", scheme}, {"port", ep.port()}});
    }
    if (made) emit_line({{"event", "tls"}, {"ca_file", made->ca_file.string()}, {"ca_made", made->ca_made}});
  } else {
    say(std::string("corvane-relay ") + CORVANE_VERSION + ": state in " + state.string());
    std::uint16_t tls_port = 0;
    for (const auto& [scheme, ep] : bound) {
      say("corvane-relay: listening on " + scheme + "://" + url_host(ep.address().to_string()) + ":" +
          std::to_string(ep.port()) + "/ws");
      if (scheme == "wss" && tls_port == 0) tls_port = ep.port();
    }
    if (made) {
      // On every address: the machine's names and addresses; on chosen ones:
      // those and the --name names; loopback only when nothing else is left.
      const bool everywhere = std::any_of(so.tls_listen.begin(), so.tls_listen.end(),
                                          [](const tcp::endpoint& ep) { return ep.address().is_unspecified(); });
      std::vector<std::string> hosts;
      if (everywhere) {
        hosts = cert_names;
      } else {
        for (const auto& ep : so.tls_listen) hosts.push_back(ep.address().to_string());
        hosts.insert(hosts.end(), opt.names.begin(), opt.names.end());
      }
      auto local = [](const std::string& n) { return n == "localhost" || n.starts_with("127.") || n == "::1"; };
      if (std::any_of(hosts.begin(), hosts.end(), [&](const std::string& n) { return !local(n); })) {
        std::erase_if(hosts, local);
      }
      std::vector<std::string> urls;
      for (const auto& n : hosts) urls.push_back("wss://" + url_host(n) + ":" + std::to_string(tls_port) + "/ws");
      // Printed only on the start that made the CA, while the trust instructions below are printed
      // on each start that uses it.
      if (made->ca_made) say("corvane-relay: made a private certificate authority: " + made->ca_file.string());
      if (!urls.empty()) {
        say("corvane-relay: Relay URL to enter in Settings on every machine that pairs through this relay: " +
            urls.front());
        for (std::size_t i = 1; i < urls.size(); ++i) say("corvane-relay:   or, by another name: " + urls[i]);
      }
      say("corvane-relay: every machine must trust " + made->ca_file.string() + " (copy it there), either");
      say("corvane-relay:   for the whole system: sudo cp ca.pem /usr/local/share/ca-certificates/corvane-relay.crt"
          " && sudo update-ca-certificates");
      say("corvane-relay:   or for one program: SSL_CERT_FILE=/path/to/ca.pem corvane-desktop");
    }
  }

  // Test control: commands on stdin; the relay stops when stdin closes.
  std::optional<net::posix::stream_descriptor> control;
  // Carries bytes that arrived after a newline over to the next read. The pending read refers to
  // it, so it must live as long as the io_context runs.
  std::string control_buf;
  // A std::function declared ahead of the lambda, so that the completion handler can call it again
  // for the next line.
  std::function<void()> read_control;
  if (opt.test_control) {
    // The descriptor closes what it is given, so it gets a duplicate and standard input itself
    // stays open. Using the server's executor puts the handler, and with it engine.command(), on
    // the engine strand.
    control.emplace(server.executor(), ::dup(STDIN_FILENO));
    read_control = [&] {
      net::async_read_until(*control, net::dynamic_buffer(control_buf), '\n',
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return stop("control channel closed");
                              // The count includes the newline, and the buffer may hold more than
                              // one line. For "ping\r\nx" it is 6: the line becomes "ping\r", six
                              // bytes are erased and "x" waits, then the "\r" is dropped.
                              std::string line = control_buf.substr(0, n - 1);
                              control_buf.erase(0, n);
                              if (!line.empty() && line.back() == '\r') line.pop_back();
                              corvane_relay::Effects effects;
                              bool quit = false;
                              auto reply = engine.command(line, effects, quit);
                              // The effects are handed over before the reply is printed, so a test
                              // that sees the reply knows the server has been given them.
                              server.apply(std::move(effects));
                              emit_line(reply);
                              if (quit) return stop("quit");
                              // The next read starts only after this command has been answered, so
                              // commands run one at a time and in order.
                              read_control();
                            });
    };
    read_control();
  }

  {
    // The scope matters: leaving it stops and joins the workers, also when run() throws here.
    // After the closing brace no other I/O thread is left, which is why engine.counts() can be
    // called below without the strand.
    IoThreads others(io, threads - 1);
    io.run();
  }
  signals.cancel();
  if (control) control->close();
  const auto c = engine.counts();
  corvane_core::logging::info(corvane_relay::LOG_TARGET, "stopped",
                              {{"hosts_kept", c.hosts_kept}, {"pairings", c.pairings}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Catches what run() did not handle itself. Exceptions in the worker threads do not reach this
    // and are dealt with in IoThreads.
    std::fprintf(stderr, "corvane-relay: %s\n", e.what());
    return 1;
  }
}
