/*
 * Runs the application inside the test process and talks to it over a real loopback socket. The
 * fixture's SetUp makes a private directory, lets a subclass adjust the settings through
 * configure(), then builds and starts the application and notes its port; TearDown stops it and
 * removes the directory. The get and post helpers open a new connection per request, read until
 * the peer closes and hand the text to parseResponse. The parameterised fixture follows the same
 * path and swaps the database setting for a PostgreSQL URI when asked to.
 */
#pragma once
// The whole application in-process on 127.0.0.1:0 with a fresh database
// file, plus a plain blocking HTTP client for talking to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "support/postgres_server.hpp"

namespace testapp {

// The application is configured with this secret, so a test that makes its own token has to sign
// with it to be accepted.
inline constexpr const char* kSecret = "Integration-Test-Secret-0123456789abcdef";

// status stays 0 when the connection failed or no complete head arrived, so a plain status check
// also catches those cases.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
};

// Connects a blocking TCP socket to 127.0.0.1:port; -1 on failure.
inline int connectTo(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Generous: password hashing on a loaded two-core machine can take seconds.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// send may take only part of the data, so the loop drops what went out and continues. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the test process.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline HttpResponse parseResponse(const std::string& raw) {
  HttpResponse r;
  r.raw = raw;
  const auto headEnd = raw.find("\r\n\r\n");
  if (raw.size() < 12 || headEnd == std::string::npos) return r;
  // The code follows the nine characters of "HTTP/1.1 ", and the size check above keeps its three
  // digits inside the string: "HTTP/1.1 200" is 12 long.
  r.status = std::atoi(raw.c_str() + 9);
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < headEnd) {
    const auto end = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, end - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = end + 2;
  }
  r.body = raw.substr(headEnd + 4);
  return r;
}

// Sends one request (a "Connection: close" header is added) and reads the
// whole answer.
inline HttpResponse request(unsigned short port, const std::string& method, const std::string& target,
                            const std::string& body = "", const std::string& extraHeaders = "") {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  // Each line in extraHeaders must bring its own CRLF, as bearer() does, because the blank line
  // that ends the head is appended right after them.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(fd, req);
  std::string raw;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return parseResponse(raw);
}

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Pulls the text value of "key" out of a JSON answer (enough for ids and tokens).
inline std::string field(const std::string& json, const std::string& key) {
  // The needle includes the value's opening quote, so only string values written without a blank
  // after the colon match, and the first match wins: key id in {"id":"abc"} gives abc. A missing
  // key gives an empty string.
  const std::string needle = "\"" + key + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string::npos) return {};
  const auto start = at + needle.size();
  return json.substr(start, json.find('"', start) - start);
}

class App : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLMESH_MODE", "test", 1);
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-it-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    quillmesh::app::AppConfig cfg{"127.0.0.1:0", (dir_ / "test.db").string(), kSecret};
    // Runs before the build so that overrides can still change what the application is made from.
    configure(cfg);
    auto built = quillmesh::app::NewApplication(cfg);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    ASSERT_TRUE(app_->Start(false));
    // The address asks for port 0, so the real port is known only once the application has
    // started.
    port_ = app_->Port();
  }
  // Settings beyond the address, database and secret, before the build.
  virtual void configure(quillmesh::app::AppConfig&) {}

  void TearDown() override {
    // TearDown also runs after a SetUp that failed or was skipped, when there may be no
    // application to stop.
    if (app_) {
      EXPECT_TRUE(app_->Stop());
      app_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  HttpResponse get(const std::string& target, const std::string& headers = "") {
    return request(port_, "GET", target, "", headers);
  }
  HttpResponse post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return request(port_, "POST", target, body, headers);
  }

  struct Account {
    std::string username, token, userID;
  };
  Account signUp(const std::string& username, const std::string& password = "passw0rd") {
    // Name and password go into the JSON unescaped, so they must not hold quotes or backslashes.
    const std::string creds = R"({"username":")" + username + R"(","password":")" + password + R"("})";
    auto reg = post("/api/auth/register", creds);
    EXPECT_EQ(reg.status, 200) << reg.raw;
    auto login = post("/api/auth/login", creds);
    EXPECT_EQ(login.status, 200) << login.raw;
    return {username, field(login.body, "token"), field(login.body, "id")};
  }
  std::string createRoom(const std::string& token) {
    auto r = post("/api/rooms/create", "", bearer(token));
    EXPECT_EQ(r.status, 200) << r.raw;
    return field(r.body, "id");
  }

  // Shared by the fixture objects of one process; together with the process id it gives each test
  // its own directory.
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::unique_ptr<quillmesh::app::Application> app_;
  unsigned short port_ = 0;
};

// The application on either storage engine: PostgreSQL runs on the test
// process's own server, emptied before each test, and is skipped where the
// server binaries are missing.
enum class Engine { SQLite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "Postgres";
}

class EngineApp : public App, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Postgres) {
      std::string whyNot;
      // Must be set before App::SetUp, which calls configure() and so reads server_. A skip
      // returns here, leaving app_ null.
      server_ = qm_test::PostgresServer::Shared(&whyNot);
      if (!server_) GTEST_SKIP() << "PostgreSQL cases skipped: " << whyNot;
      ASSERT_TRUE(server_->Reset());
    }
    App::SetUp();
  }
  void configure(quillmesh::app::AppConfig& cfg) override {
    if (server_) cfg.DBPath = server_->URI();
  }
  qm_test::PostgresServer* server_ = nullptr;
};

}  // namespace testapp
