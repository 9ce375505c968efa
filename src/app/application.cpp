#include "app/application.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "http/engine.hpp"
#include "http/logger.hpp"
#include "http/metrics.hpp"
#include "http/server.hpp"
#include "infrastructure/bus/redis/redis_bus.hpp"
#include "infrastructure/persistence/instruments.hpp"
#include "infrastructure/persistence/postgres/db.hpp"
#include "infrastructure/persistence/postgres/repository/room_repository.hpp"
#include "infrastructure/persistence/postgres/repository/user_repository.hpp"
#include "infrastructure/persistence/postgres/schema.hpp"
#include "infrastructure/persistence/sqlite/db.hpp"
#include "infrastructure/persistence/sqlite/repository/room_repository.hpp"
#include "infrastructure/persistence/sqlite/repository/user_repository.hpp"
#include "infrastructure/persistence/sqlite/schema.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "interfaces/rest/controllers/readiness.hpp"
#include "interfaces/rest/middlewares/client_limits.hpp"
#include "interfaces/rest/router/router_manage.hpp"
#include "jwt/token_manager.hpp"
#include "signalling/hubs.hpp"
#include "app/lifecycle_watch.hpp"
#include "usecase/lifecycle/service.hpp"
#include "infrastructure/persistence/sqlite/repository/lifecycle_repository.hpp"
#include "infrastructure/persistence/postgres/repository/lifecycle_repository.hpp"
#include "usecase/ice/service.hpp"
#include "usecase/room/service.hpp"
#include "usecase/user/service.hpp"
#include "websocket/frame.hpp"

namespace quillmesh::app {

namespace sqlite = infrastructure::persistence::sqlite;
namespace postgres = infrastructure::persistence::postgres;
namespace repo = infrastructure::persistence::sqlite::repository;
namespace ctl = interfaces::rest::controllers;
namespace mw = interfaces::rest::middlewares;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

unsigned ioThreadCount(std::uint32_t configured) {
  return configured != 0 ? configured : std::max(2u, std::thread::hardware_concurrency());
}

// One thread per core for database work, at least two. On SQLite, no more
// threads than the connection pool keeps idle: a thread past them finds no
// idle connection, opens one and closes it again after each statement (on 15
// cores that made a cached read cost six times its CPU). Password hashing
// has one thread per core; each hash holds 64 MiB.
unsigned perCore() { return std::max(2u, std::thread::hardware_concurrency()); }
unsigned blockingThreadCount(const AppConfig& config) {
  if (postgres::IsPostgresLocation(config.DBPath)) return perCore();
  return static_cast<unsigned>(std::min<std::size_t>(perCore(), sqlite::DB::kMaxIdle));
}

void logSchemaOutcome(const base::Status& st) {
  if (!st) {
    base::logLine("warning: database schema init failed: " + st.error().message);
  } else {
    base::logLine("database schema initialized successfully");
  }
}

base::Result<std::shared_ptr<sqlite::DB>> ProvideDB(const AppConfig& config) {
  auto db = sqlite::OpenDB(config.DBPath);
  if (!db) return db;
  if (auto st = (*db)->Ping(); !st) return std::unexpected(st.error());
  logSchemaOutcome(sqlite::InitSchema(db->get()));
  return db;
}

// Each blocking thread holds at most one connection at a time, so keeping
// that many idle serves every thread without reconnecting. Unlike a SQLite
// file, whose schema failure is only a warning, a shared database without its
// tables could serve nothing (every request a 500 while /health says ok), so
// a schema that cannot be made stops start-up.
base::Result<std::shared_ptr<postgres::DB>> ProvidePostgres(const AppConfig& config) {
  auto db = postgres::OpenDB(config.DBPath, blockingThreadCount(config));
  if (!db) return db;
  if (auto st = (*db)->Ping(); !st) return std::unexpected(st.error());
  const auto schema = postgres::InitSchema(db->get());
  if (!schema) return base::fail("database schema init failed: " + schema.error().message);
  logSchemaOutcome(schema);
  return db;
}

// The location as the process log shows it: a PostgreSQL URI may carry a
// password, so only its host and database name are written.
std::string loggedLocation(const std::string& location) {
  return postgres::IsPostgresLocation(location) ? postgres::DescribeLocation(location) : location;
}

std::unique_ptr<jwt::TokenManager> ProvideTokenManager(const AppConfig& config) {
  jwt::JWTOptions options = jwt::DefaultJWTOptions();
  options.EnableLog = false;
  options.BlacklistCleanInterval = 10min;
  options.EnableCache = true;
  options.CacheSize = 1000;
  options.CacheTTL = 5min;
  options.AccessTokenExpiry = 24h;
  options.RefreshTokenExpiry = 168h;
  options.NotBeforeLeeway = 30s;
  options.PreviousSecret = config.JWTSecretPrevious;
  auto manager = jwt::NewTokenManager(config.JWTSecret, &options);
  if (!manager) base::logFatal("failed to create token manager: " + manager.error().message);
  return std::move(*manager);
}

// routeMetrics, when given, counts every request ahead of all the rest.
std::unique_ptr<http::Engine> ProvideEngine(http::RouteMetrics* routeMetrics) {
  http::EngineOptions options;
  options.mode = http::modeFromEnvironment().value_or(http::Mode::Debug);
  auto engine = std::make_unique<http::Engine>(options);
  if (routeMetrics) engine->use(routeMetrics->middleware());
  http::RecoveryConfig recovery;
  recovery.mode = options.mode;
  engine->use(http::Recovery(recovery));
  engine->use(http::Logger());
  return engine;
}

std::unique_ptr<mw::ClientLimits> ProvideClientLimits(const AppConfig& config) {
  mw::ClientLimitSettings settings;
  settings.trustedProxies = config.TrustedProxies;
  settings.loginFailsPerAccount = config.LoginFailsPerAccount;
  settings.loginFailsPerAddress = config.LoginFailsPerAddress;
  settings.roomCreatesPerUser = config.RoomCreateLimit;
  return std::make_unique<mw::ClientLimits>(std::move(settings));
}

// The metrics listener's own engine: GET /metrics and the plain 404, with
// no access log and no token check. Operators bind it to a private address.
std::unique_ptr<http::Engine> ProvideMetricsEngine(const base::metrics::Registry& registry) {
  http::EngineOptions options;
  options.mode = http::Mode::Release;
  auto engine = std::make_unique<http::Engine>(options);
  engine->GET(
      "/metrics",
      [&registry](http::Context& c) -> asio::awaitable<void> {
        c.write(200, base::metrics::kTextContentType, registry.render());
        co_return;
      },
      "metrics");
  return engine;
}

std::unique_ptr<usecase::ice::Service> ProvideIceServers(const AppConfig& config) {
  usecase::ice::Settings settings;
  settings.turnSecret = config.TurnSecret;
  settings.turnURIs = config.TurnURIs;
  settings.stunURIs = config.StunURIs;
  settings.ttl = config.TurnTTL;
  return std::make_unique<usecase::ice::Service>(std::move(settings));
}

// Where the resident memory goes, so that growth can be told apart: live heap,
// free heap the allocator keeps, large blocks mapped on their own, and the
// database engine's share of the live heap.
std::string memoryLine() {
  const struct mallinfo2 mi = mallinfo2();
  const auto kib = [](std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; };
  return "memory: heap in use " + kib(mi.uordblks) + ", heap free " + kib(mi.fordblks) + ", mapped " +
         kib(mi.hblkhd) + ", sqlite " +
         kib(static_cast<std::size_t>(sqlite::MemoryUsed()));
}

}  // namespace

// One event loop per I/O thread: a connection lives on one loop for its
// whole life, so its reads, writes and timers never cross threads and no two
// threads contend for one reactor.
struct IoThreads {
  // A loop whose queued handlers can be destroyed ahead of the loop itself.
  struct Loop : asio::io_context {
    using asio::io_context::io_context;
    void dropHandlers() { shutdown(); }
  };

  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  explicit IoThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<Loop>(1));
      work.push_back(asio::make_work_guard(*loops.back()));
    }
  }
  std::vector<asio::io_context*> contexts() const {
    std::vector<asio::io_context*> out;
    for (const auto& l : loops) out.push_back(l.get());
    return out;
  }
  void start() {
    for (auto& l : loops) threads.emplace_back([ctx = l.get()] { ctx->run(); });
  }
  void stop() {
    work.clear();
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Handlers still queued on one loop may own objects of another: a
  // connection's handler holds the server, whose acceptor is on the first
  // loop, and a finished accept holds a socket of the loop it was dealt to.
  // So every loop's handlers go while all the loops still exist, before any
  // loop is destroyed; no order of destruction alone is safe.
  void dropHandlers() {
    for (auto& l : loops) l->dropHandlers();
  }
  ~IoThreads() { dropHandlers(); }
};

struct Application::Parts {
  explicit Parts(const AppConfig& c) : io{ioThreadCount(c.IOThreads)}, config(c) {}

  // Outlive everything that counts into them, the loops' leftover handlers
  // included. Empty when metrics are off.
  std::unique_ptr<base::metrics::Registry> metrics;
  infrastructure::persistence::Instruments dbInstruments;
  std::unique_ptr<http::RouteMetrics> routeMetrics;

  // Declared before the rest so that it is destroyed after them: sockets and
  // coroutine frames owned by the members below need the loops while they go.
  IoThreads io;

  AppConfig config;
  // Exactly one of the two engines is open.
  std::shared_ptr<sqlite::DB> db;
  std::shared_ptr<postgres::DB> pg;
  std::unique_ptr<jwt::TokenManager> token;
  std::unique_ptr<http::Engine> engine;
  std::unique_ptr<domain::repositories::UserRepository> users;
  std::unique_ptr<domain::repositories::RoomRepository> rooms;
  std::unique_ptr<usecase::user::Service> userService;
  std::unique_ptr<usecase::room::Service> roomService;
  std::unique_ptr<usecase::ice::Service> ice;
  std::unique_ptr<domain::repositories::LifecycleRepository> lifecycleRepo;
  std::unique_ptr<usecase::lifecycle::Service> lifecycle;
  std::unique_ptr<LifecycleWatch> lifecycleWatch;
  asio::thread_pool blocking{blockingThreadCount(config)};
  asio::thread_pool passwords{perCore()};
  signalling::Hubs hubs{config.RoomMaxMembers};
  // Set when the rooms are shared with other instances; sessions then use it
  // instead of hubs.
  std::unique_ptr<infrastructure::bus::redis::RedisBus> bus;
  std::unique_ptr<mw::ClientLimits> limits;
  std::unique_ptr<ctl::Controllers> controllers;
  std::unique_ptr<ctl::Readiness> readiness;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Engine> metricsEngine;
  std::unique_ptr<http::Server> metricsServer;

  ~Parts() {
    // It calls into the controllers, which go before it.
    if (lifecycleWatch) lifecycleWatch->Stop();
    io.stop();
    blocking.join();
    passwords.join();
    // A request still suspended (a password hash that outlived the shutdown's
    // grace, or no shutdown at all) holds places in the controllers' lines and
    // references to the services: its frame goes now, while they all exist.
    io.dropHandlers();
  }
};

Application::Application(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Application::~Application() = default;

const AppConfig& Application::Config() const { return parts_->config; }
unsigned short Application::Port() const { return parts_->server->port(); }
unsigned short Application::MetricsPort() const {
  return parts_->metricsServer ? parts_->metricsServer->port() : 0;
}

base::Result<std::unique_ptr<Application>> NewApplication(const AppConfig& config) {
  auto p = std::make_unique<Application::Parts>(config);
  if (!config.MetricsAddr.empty()) {
    p->metrics = std::make_unique<base::metrics::Registry>();
    p->routeMetrics = std::make_unique<http::RouteMetrics>(*p->metrics);
    p->dbInstruments = infrastructure::persistence::RegisterInstruments(*p->metrics);
  }

  const bool onPostgres = postgres::IsPostgresLocation(config.DBPath);
  if (onPostgres) {
    auto db = ProvidePostgres(config);
    if (!db) return std::unexpected(db.error());
    p->pg = std::move(*db);
  } else {
    auto db = ProvideDB(config);
    if (!db) return std::unexpected(db.error());
    p->db = std::move(*db);
  }
  p->token = ProvideTokenManager(config);
  p->engine = ProvideEngine(p->routeMetrics.get());
  if (onPostgres) {
    p->users = postgres::repository::NewUserRepository(p->pg);
    p->rooms = postgres::repository::NewRoomRepository(p->pg);
    p->lifecycleRepo = postgres::repository::NewLifecycleRepository(p->pg);
  } else {
    p->users = repo::NewUserRepository(p->db);
    p->rooms = repo::NewRoomRepository(p->db);
    p->lifecycleRepo = repo::NewLifecycleRepository(p->db);
  }
  if (!config.BusURL.empty()) {
    namespace redis = infrastructure::bus::redis;
    redis::BusSettings settings{config.BusURL, config.InstanceID, config.RoomMaxMembers};
    if (settings.instanceID.empty()) settings.instanceID = redis::DefaultInstanceID();
    auto bus = redis::RedisBus::Open(settings);
    if (!bus) return std::unexpected(bus.error());
    p->bus = std::move(*bus);
  }
  signalling::RoomBus& rooms = p->bus ? static_cast<signalling::RoomBus&>(*p->bus) : p->hubs;
  p->userService = std::make_unique<usecase::user::Service>(*p->users, *p->rooms);
  p->roomService = std::make_unique<usecase::room::Service>(*p->users, *p->rooms);
  p->controllers =
      std::make_unique<ctl::Controllers>(*p->userService, *p->roomService, *p->token, p->blocking, rooms,
                                                    &p->passwords, p->io.contexts());
  p->lifecycle = std::make_unique<usecase::lifecycle::Service>(*p->users, *p->rooms, *p->lifecycleRepo);
  p->controllers->manageLifecycle(p->lifecycle.get(), config.RemoveBan);
  p->lifecycleWatch = std::make_unique<LifecycleWatch>(
      *p->lifecycleRepo, [c = p->controllers.get()](const auto& changes) { c->applyLifecycle(changes); });
  // Like a schema that could not be prepared, this does not stop start-up:
  // the watch keeps reading, and a revocation made from now on still counts.
  if (auto st = p->lifecycleWatch->Load(); !st) base::logLine("load revoked tokens: " + st.error().message);
  p->limits = ProvideClientLimits(config);
  p->controllers->limitClients(p->limits.get());
  p->ice = ProvideIceServers(config);
  p->controllers->serveIceServers(p->ice.get());
  p->readiness = std::make_unique<ctl::Readiness>(
      [db = p->db, pg = p->pg] { return db ? db->Ping() : pg->Ping(); }, p->blocking, rooms);
  p->controllers->reportReadiness(p->readiness.get());
  interfaces::rest::router::Manager(*p->controllers, *p->token, *p->engine).SetupRoutes();
  if (p->metrics) {
    p->routeMetrics->bind(*p->engine);
    p->controllers->instrument(*p->metrics);
    p->readiness->instrument(*p->metrics, p->bus != nullptr);
    if (p->db) p->db->instrument(&p->dbInstruments);
    if (p->pg) p->pg->instrument(&p->dbInstruments);
    base::metrics::addProcessMetrics(*p->metrics);
  }
  // Only now: what it calls is instrumented above, which must happen before
  // any other thread uses it.
  p->lifecycleWatch->Start();

  http::ServerSettings settings;
  settings.addr = config.Addr;
  settings.maxConnsPerIP = config.MaxConnsPerIP;
  settings.unlimitedPeer = [trusted = config.TrustedProxies](std::string_view peer) { return trusted.contains(peer); };
  if (p->metrics) settings.refusedConnections = &http::rejectedRequests(*p->metrics, "connection_limit");
  p->server = std::make_unique<http::Server>(*p->io.loops.front(), *p->engine, settings, p->io.contexts());
  if (p->metrics) {
    p->metricsEngine = ProvideMetricsEngine(*p->metrics);
    http::ServerSettings metricsSettings;
    metricsSettings.addr = config.MetricsAddr;
    p->metricsServer =
        std::make_unique<http::Server>(*p->io.loops.front(), *p->metricsEngine, metricsSettings, p->io.contexts());
  }
  return std::unique_ptr<Application>(new Application(std::move(p)));
}

base::Result<std::unique_ptr<Application>> BuildApplication(int argc, char** argv) {
  return NewApplication(loadConfig(argc, argv));
}

base::Status Application::Start(bool exitOnListenError) {
  Parts& p = *parts_;
  const auto listened = p.server->listen();
  if (listened) p.server->start();
  base::Status metricsListened;
  if (p.metricsServer) {
    metricsListened = p.metricsServer->listen();
    if (metricsListened) p.metricsServer->start();
  }
  p.io.start();
  base::logLine("HTTP server started on " + p.config.Addr);
  base::logLine("config: addr=" + p.config.Addr + " db=" + loggedLocation(p.config.DBPath));
  if (p.metricsServer && metricsListened) base::logLine("metrics server started on " + p.config.MetricsAddr);
  for (const auto& [st, what] : {std::pair{listened, "http server"}, std::pair{metricsListened, "metrics server"}}) {
    if (st) continue;
    const std::string line = std::string(what) + " listen error: " + st.error().message;
    if (exitOnListenError) base::logFatal(line);
    base::logLine(line);
    return st;
  }
  return {};
}

namespace {

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// While it exists, a thread waits for SIGINT or SIGTERM and ends the
// process at once when one comes.
class SecondSignal {
 public:
  SecondSignal()
      : thread_([this] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          const timespec tick{0, 100'000'000};
          while (!done_.load(std::memory_order_relaxed)) {
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig != SIGINT && sig != SIGTERM) continue;
            base::logLine(std::string("received signal: ") + signalName(sig) + " again, stopping at once");
            std::_Exit(1);
          }
        }) {}
  ~SecondSignal() {
    done_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  SecondSignal(const SecondSignal&) = delete;
  SecondSignal& operator=(const SecondSignal&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

base::Status Application::Run() {
  if (auto st = Start(); !st) return st;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  int sig = 0;
  // glibc never returns free memory from the middle of its heaps by itself,
  // so after a burst the process would keep its peak size for good. Once a
  // minute what the allocator holds free goes back: under steady load that
  // costs a few page faults, once the load falls it brings the process back
  // near its resting size. The minute is kept whatever signals arrive.
  constexpr auto giveBackEvery = std::chrono::seconds(60);
  auto giveBackAt = std::chrono::steady_clock::now() + giveBackEvery;
  for (;;) {
    const auto left = giveBackAt - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      malloc_trim(0);
      giveBackAt = std::chrono::steady_clock::now() + giveBackEvery;
      continue;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    sig = sigtimedwait(&set, nullptr, &wait);
    if (sig < 0) continue;  // the minute is up, or an interruption
    if (sig != SIGUSR1) break;
    // A look inside for whoever watches the process under load: rooms that
    // still hold a hub, which should fall back to none once everyone left.
    base::logLine("hubs in use: " + std::to_string(parts_->hubs.size()));
    base::logLine(memoryLine());
  }
  base::logLine(std::string("received signal: ") + signalName(sig) + ", shutting down...");
  // Alone, later signals stay blocked and pending: the shutdown runs to its
  // end. Behind a balancer the drain takes a while, and an operator who
  // signals again means it: the process ends at once.
  if (!parts_->config.drains()) return Stop();
  SecondSignal second;
  return Stop();
}

base::Status Application::Stop() {
  Parts& p = *parts_;
  p.readiness->startDraining();
  const bool drains = p.config.drains();
  if (drains) {
    // From here on the balancer takes connections of ours out of its pool
    // as it uses them, and moves new traffic away as soon as it sees /ready.
    p.server->stopKeepAlive();
    if (p.config.DrainDelay.count() > 0) {
      base::logLine("draining: /ready answers 503; serving for " + base::formatDuration(p.config.DrainDelay) +
                    " more");
      std::this_thread::sleep_for(p.config.DrainDelay);
    }
  }
  // A scrape is answered at once; nobody waits on the metrics listener.
  if (p.metricsServer) (void)p.metricsServer->shutdown(1s);
  if (auto st = p.server->shutdown(5s, drains); !st) return st;
  if (drains) {
    // The clients come back at once and land on another instance; with a
    // bus, their leaves are announced as their sessions end, and those of
    // any left over by the bus's own stop.
    (void)p.controllers->closeSessions(websocket::closeServiceRestart, 2s);
  }
  p.lifecycleWatch->Stop();
  p.token->Shutdown();
  if (p.bus) p.bus->Stop();
  if (p.db) p.db->Close();
  if (p.pg) p.pg->Close();
  return {};
}

void blockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // asks Run for a status line; must never end the process
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

namespace {

// Relayed messages come and go by the megabyte per second on every I/O
// thread. With glibc's default trim threshold each thread's heap gives its top
// back to the kernel whenever a burst drains and takes it again with the next
// one, a system call and fresh page faults each time; a few megabytes of slack
// per heap avoid that churn.
void tuneAllocator() { mallopt(M_TRIM_THRESHOLD, 4 << 20); }

}  // namespace

int Main(int argc, char** argv) {
  tuneAllocator();
  if (auto mode = http::modeFromEnvironment(); !mode) base::logFatal(mode.error().message);
  blockShutdownSignals();
  auto app = BuildApplication(argc, argv);
  if (!app) base::logFatal("build application failed: " + app.error().message);
  if (auto st = (*app)->Run(); !st) base::logFatal("application run failed: " + st.error().message);
  return 0;
}

}  // namespace quillmesh::app
