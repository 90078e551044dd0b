// A TCP proxy that delays each direction by a fixed time, for bench/sftp.
// It listens on a port of 127.0.0.1 and connects each client to a target
// port of 127.0.0.1. Each chunk read from one side is sent on to the other
// side DELAY_MS after it was read, in the order read. Reading never waits for
// the delay: a thread reads and stamps the chunks, another sends each one when
// its time has come. So a bulk transfer still flows at full speed, and each
// byte only arrives later. With a delay of 0 the reading thread sends each
// chunk itself, with no second thread in the way.
//
// Usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS
// It prints "ready" on standard output once it listens, and runs until it is
// killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Bytes waiting in one direction before the reader waits too. It bounds the
// memory; at 5 ms it is far more than a loopback transfer has in flight.
constexpr std::size_t kMaxQueued = 256 * 1024 * 1024;

long long NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void SleepUntil(long long deadline) {
  timespec at{};
  at.tv_sec = deadline / 1000000000LL;
  at.tv_nsec = deadline % 1000000000LL;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

bool SendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One chunk and the time it may be sent. An empty chunk stands for the end.
struct Chunk {
  long long due;
  std::string bytes;
};

// One direction: from one socket to the other.
struct Direction {
  int from;
  int to;
  long long delay;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  bool failed = false;
};

// Reads chunks and queues them with their due time.
void Read(Direction& d) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t got = recv(d.from, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    const long long due = NowNanoseconds() + d.delay;
    if (d.delay == 0) {
      if (got <= 0 || !SendAll(d.to, buffer.data(), static_cast<std::size_t>(got))) break;
      continue;
    }
    std::unique_lock lock(d.mutex);
    d.changed.wait(lock, [&] { return d.queued < kMaxQueued || d.failed; });
    if (d.failed) return;
    d.queue.push_back(
        {due, got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : ""});
    d.queued += d.queue.back().bytes.size();
    d.changed.notify_all();
    if (got <= 0) return;
  }
  // Without the delay the end is passed on here.
  shutdown(d.to, SHUT_WR);
  shutdown(d.from, SHUT_RD);
}

// Sends each queued chunk when it is due, in order.
void Write(Direction& d) {
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(d.mutex);
      d.changed.wait(lock, [&] { return !d.queue.empty(); });
      chunk = std::move(d.queue.front());
      d.queue.pop_front();
    }
    SleepUntil(chunk.due);
    const bool end = chunk.bytes.empty();
    const bool sent = !end && SendAll(d.to, chunk.bytes.data(), chunk.bytes.size());
    std::lock_guard lock(d.mutex);
    d.queued -= chunk.bytes.size();
    d.changed.notify_all();
    if (end || !sent) {
      d.failed = !sent && !end;
      shutdown(d.to, SHUT_WR);
      shutdown(d.from, SHUT_RD);
      return;
    }
  }
}

void NoDelay(int socket) {
  const int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects a client to the target and forwards both directions until both
// have ended.
void Serve(int client, int target_port, long long delay) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in target = Loopback(target_port);
  if (server < 0 ||
      connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::perror("delay_proxy: connect");
    close(client);
    if (server >= 0) close(server);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  Direction up{client, server, delay, {}, {}, {}};
  Direction down{server, client, delay, {}, {}, {}};
  std::vector<std::thread> threads;
  for (Direction* d : {&up, &down}) {
    threads.emplace_back(Read, std::ref(*d));
    if (delay > 0) threads.emplace_back(Write, std::ref(*d));
  }
  for (std::thread& t : threads) t.join();
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS\n");
    return 2;
  }
  const int listen_port = std::atoi(argv[1]);
  const int target_port = std::atoi(argv[2]);
  const long long delay = static_cast<long long>(std::atof(argv[3]) * 1e6);
  // The kernel may otherwise wake a sleeping thread up to 50 us late.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = Loopback(listen_port);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay_proxy: accept");
      return 1;
    }
    std::thread(Serve, client, target_port, delay).detach();
  }
}
