// The driver of the asynchronous requests: one thread that runs every
// transfer in flight on one curl multi handle, and the coroutine that hands
// it a request and parks until the answer is in.

#include "corvanta/http/async.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvanta/runtime/detail/wait.h"
#include "http/transfer.h"

namespace corvanta::http {

namespace {

// One asynchronous request. The driver owns its transfer from start() on;
// the awaiting coroutine reads the outcome once it has been woken.
struct Op {
  Request request;  // curl reads the body in place
  std::unique_ptr<detail::Transfer> transfer;
  runtime::detail::WaitSlotPtr done = std::make_shared<runtime::detail::WaitSlot>();
  std::optional<Response> response;
  std::exception_ptr error;
};

class Driver {
 public:
  static Driver& instance() {
    // never destroyed: transfers may still run while statics go at exit
    static Driver* driver = new Driver();
    return *driver;
  }

  void start(std::shared_ptr<Op> op) {
    {
      std::lock_guard lock(mutex_);
      starting_.push_back(std::move(op));
    }
    curl_multi_wakeup(multi_.get());
  }

  // Ends the transfer with ErrorKind::cancelled; nothing when it has ended.
  void cancel(std::shared_ptr<Op> op) {
    {
      std::lock_guard lock(mutex_);
      cancelling_.push_back(std::move(op));
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  Driver() {
    detail::ensure_global_init();
    multi_.reset(curl_multi_init());
    if (!multi_) throw Error(ErrorKind::transfer, "could not create a curl multi handle");
    std::thread([this] { run(); }).detach();
  }

  void run() {
    CURLM* m = multi_.get();
    for (;;) {
      std::vector<std::shared_ptr<Op>> starting;
      std::vector<std::shared_ptr<Op>> cancelling;
      {
        std::lock_guard lock(mutex_);
        starting.swap(starting_);
        cancelling.swap(cancelling_);
      }
      // started before cancelled: a stop may follow its start at once
      for (auto& op : starting) {
        CURL* h = op->transfer->handle();
        curl_easy_setopt(h, CURLOPT_PRIVATE, op.get());
        if (curl_multi_add_handle(m, h) != CURLM_OK) {
          fail(*op, std::make_exception_ptr(Error(ErrorKind::transfer, "could not start the transfer")));
          continue;
        }
        running_.emplace(op.get(), op);
      }
      for (const auto& op : cancelling) {
        if (auto it = running_.find(op.get()); it != running_.end()) end(it, CURLE_OK, true);
      }

      int still_running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &still_running); mc != CURLM_OK) {
        fail_all(mc);
        continue;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        const CURLcode result = msg->data.result;
        // msg points into the handle's own state: read it before the handle goes
        if (auto it = running_.find(reinterpret_cast<Op*>(priv)); it != running_.end()) end(it, result, false);
      }
      // curl shortens the wait to its own next deadline; a start or a
      // cancel wakes it through curl_multi_wakeup
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) fail_all(mc);
    }
  }

  using Running = std::unordered_map<Op*, std::shared_ptr<Op>>;

  void end(Running::iterator it, CURLcode result, bool cancelled) {
    std::shared_ptr<Op> op = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_.get(), op->transfer->handle());
    try {
      op->response.emplace(op->transfer->finish(result, cancelled));
    } catch (...) {
      op->error = std::current_exception();
    }
    op->transfer.reset();
    op->done->wake();
  }

  void fail(Op& op, std::exception_ptr error) {
    op.error = std::move(error);
    op.transfer.reset();
    op.done->wake();
  }

  void fail_all(CURLMcode mc) {
    Running running;
    running.swap(running_);
    for (auto& [ptr, op] : running) {
      curl_multi_remove_handle(multi_.get(), op->transfer->handle());
      fail(*op, std::make_exception_ptr(Error(ErrorKind::transfer, curl_multi_strerror(mc))));
    }
  }

  detail::MultiHandle multi_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Op>> starting_;
  std::vector<std::shared_ptr<Op>> cancelling_;
  Running running_;  // the driver thread's own
};

}  // namespace

boost::asio::awaitable<Response> send_async(Request request, std::stop_token stop) {
  auto op = std::make_shared<Op>();
  op->request = std::move(request);
  // a request it refuses is refused here, before anything is sent
  op->transfer = std::make_unique<detail::Transfer>(op->request, nullptr, nullptr, stop);
  if (stop.stop_requested()) throw Error(ErrorKind::cancelled, "request cancelled");
  // the DNS cache and the connections of the driver are everybody's
  op->transfer->isolate_host_overrides();
  Driver& driver = Driver::instance();
  driver.start(op);
  // a wait given up (an Asio cancellation, the frame destroyed with its
  // runtime) takes the transfer along
  struct Abandon {
    Driver& driver;
    const std::shared_ptr<Op>& op;
    ~Abandon() {
      if (!op->done->woken()) driver.cancel(op);
    }
  } abandon{driver, op};
  std::stop_callback on_stop(stop, [&driver, op] { driver.cancel(op); });
  co_await runtime::detail::wait(op->done);
  if (op->error) std::rethrow_exception(op->error);
  co_return std::move(*op->response);
}

}  // namespace corvanta::http
