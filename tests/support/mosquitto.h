// Test support: a real mosquitto broker on a free local port, with accounts made by
// mosquitto_passwd at test time and an ACL, that a test can stop and start again on the same
// port; and a Paho publisher to talk to it. Used by unit tests, end-to-end tests and benchmarks
// from their main thread. The broker and its files live in a fresh folder of their own.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "tests/support/process.h"

namespace testsupport {

inline constexpr char kMosquittoBinary[] = "/usr/sbin/mosquitto";
inline constexpr char kMosquittoPasswdBinary[] = "/usr/bin/mosquitto_passwd";
inline constexpr char kDynamicSecurityPlugin[] = "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";

// A port nothing listens on right now (the system's pick).
inline std::uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Runs a program to its end; its exit status, or -1 when it could not be run.
inline int RunToEnd(const std::string& binary, std::vector<std::string> args, const fs::path& cwd) {
  ChildProcess child(binary, std::move(args), cwd);
  if (child.pid() <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child.Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (child.Running()) return -1;
  return WIFEXITED(child.ExitStatus()) ? WEXITSTATUS(child.ExitStatus()) : -1;
}

struct MqttAccount {
  std::string user;
  std::string password;
};

// One line of the ACL: "read", "write" or "readwrite" on a topic (patterns allowed) for a user.
struct MqttGrant {
  std::string user;
  std::string access;
  std::string topic;
};

class Mosquitto {
 public:
  // The broker of these accounts and grants; started at once (check Running()). With
  // `refuseSubscriptions` the broker also runs its dynamic-security plugin with no roles and
  // subscriptions denied by default, so it answers every SUBSCRIBE with 0x80: mosquitto's
  // acl_file governs reading and writing only, never the subscription itself.
  Mosquitto(std::vector<MqttAccount> accounts, std::vector<MqttGrant> grants, bool refuseSubscriptions = false)
      : dir_(FreshDir("mosquitto")), port_(FreeTcpPort()), refuseSubscriptions_(refuseSubscriptions) {
    WritePasswords(accounts);
    WriteRefusingSecurity(accounts);
    SetGrants(grants);
    WriteConfig();
    Start();
  }
  ~Mosquitto() { Stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::uint16_t port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  bool Running() { return broker_ && broker_->Running(); }
  // What the broker logged (connections, refusals), for a failing test's message.
  std::string Log() const { return ReadFile(dir_ / "mosquitto.log"); }

  // Replaces the ACL; it takes effect at the next Start.
  void SetGrants(const std::vector<MqttGrant>& grants) {
    std::string acl;
    for (const auto& g : grants) acl += "user " + g.user + "\ntopic " + g.access + " " + g.topic + "\n\n";
    WriteFile(dir_ / "acl", acl);
  }

  // Whether the broker refuses every subscription (see the constructor), from the next Start.
  void RefuseSubscriptions(bool on) {
    refuseSubscriptions_ = on;
    WriteConfig();
  }

  // Starts the broker on its port; true once it accepts connections.
  bool Start() {
    broker_ = std::make_unique<ChildProcess>(kMosquittoBinary, std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()},
                                             dir_);
    return WaitForPort(port_, std::chrono::seconds(10));
  }
  // Re-reads the password file and the ACL without dropping a connection.
  void Reload() {
    if (broker_ && broker_->pid() > 0) ::kill(broker_->pid(), SIGHUP);
  }
  // Kills the broker at once, as a crash or a pulled cable would end it.
  void Stop() {
    if (broker_) broker_->Kill();
    broker_.reset();
  }

 private:
  void WritePasswords(const std::vector<MqttAccount>& accounts) {
    const fs::path file = dir_ / "passwd";
    WriteFile(file, "");
    for (const auto& a : accounts) {
      if (RunToEnd(kMosquittoPasswdBinary, {"-b", file.string(), a.user, a.password}, dir_) != 0)
        throw std::runtime_error("mosquitto_passwd failed for " + a.user);
    }
  }

  // The same accounts in the dynamic-security plugin's file, without a role, subscriptions denied
  // by default. Its password hashes are PBKDF2-SHA512, made here with the openssl tool.
  void WriteRefusingSecurity(const std::vector<MqttAccount>& accounts) {
    constexpr int kIterations = 101;
    const std::string salt = "mosquittosal";        // the plugin takes 12 bytes of salt
    const std::string salt64 = "bW9zcXVpdHRvc2Fs";  // base64 of salt
    std::string clients;
    for (const auto& a : accounts) {
      const std::string command = "openssl kdf -keylen 64 -kdfopt digest:SHA512 -kdfopt 'pass:" + a.password +
                                  "' -kdfopt salt:" + salt + " -kdfopt iter:" + std::to_string(kIterations) +
                                  " -binary PBKDF2 | base64 -w0";
      if (RunToEnd("/bin/sh", {"-c", command + " > hash.txt"}, dir_) != 0)
        throw std::runtime_error("openssl kdf failed for " + a.user);
      if (!clients.empty()) clients += ",";
      clients += R"({"username":")" + a.user + R"(","password":")" + ReadFile(dir_ / "hash.txt") + R"(","salt":")" +
                 salt64 + R"(","iterations":)" + std::to_string(kIterations) + R"(,"roles":[]})";
    }
    WriteFile(dir_ / "dynsec.json",
              R"({"defaultACLAccess":{"publishClientSend":true,"publishClientReceive":true,"subscribe":false,)"
              R"("unsubscribe":true},"clients":[)" + clients + R"(],"groups":[],"roles":[]})");
  }

  void WriteConfig() {
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "allow_anonymous false\n"
                       "persistence false\n"
                       "log_dest file " + (dir_ / "mosquitto.log").string() + "\n" +
                       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    if (refuseSubscriptions_) {
      conf += "plugin " + std::string(kDynamicSecurityPlugin) + "\nplugin_opt_config_file " + (dir_ / "dynsec.json").string() + "\n";
    } else {
      conf += "password_file " + (dir_ / "passwd").string() + "\nacl_file " + (dir_ / "acl").string() + "\n";
    }
    // Run as root, mosquitto would switch to its own user, who cannot read the test's folder.
    if (::geteuid() == 0) conf += "user root\n";
    WriteFile(dir_ / "mosquitto.conf", conf);
  }

  fs::path dir_;
  std::uint16_t port_;
  bool refuseSubscriptions_;
  std::unique_ptr<ChildProcess> broker_;
};

// A Paho client that publishes with QoS 1 and waits for the broker's acknowledgement.
class MqttPublisher {
 public:
  MqttPublisher(std::uint16_t port, const MqttAccount& account, const std::string& clientId = "test-publisher")
      : client_("tcp://127.0.0.1:" + std::to_string(port), clientId) {
    mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    options.set_clean_session(true);
    options.set_user_name(account.user);
    options.set_password(account.password);
    options.set_automatic_reconnect(1, 2);
    client_.connect(options)->wait();
  }
  ~MqttPublisher() {
    try {
      if (client_.is_connected()) client_.disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  // Publishes and waits for the acknowledgement; false when the broker did not take it.
  bool Publish(const std::string& topic, const std::string& payload) {
    try {
      return client_.publish(topic, payload.data(), payload.size(), 1, false)->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
      return false;
    }
  }
  // Publishes without waiting (the benchmark's steady stream); false when Paho refused it.
  bool PublishAsync(const std::string& topic, const std::string& payload) {
    try {
      client_.publish(topic, payload.data(), payload.size(), 1, false);
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  }
  bool Connected() const { return client_.is_connected(); }

 private:
  mqtt::async_client client_;
};

}  // namespace testsupport
