// An Asio I/O context run on a thread of its own for the life of the object, for components
// that run coroutines (the radio owner's status reads) in tests without a server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

namespace quillmere::test_support {

class IoThread {
 public:
  IoThread() : thread_([this] { io_->run(); }) {}
  ~IoThread() {
    work_.reset();
    io_->stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() const { return io_->get_executor(); }
  const std::shared_ptr<boost::asio::io_context>& context() const { return io_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_->get_executor()};
  std::thread thread_;
};

}  // namespace quillmere::test_support
