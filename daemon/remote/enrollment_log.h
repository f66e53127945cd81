// The log classes of enrollment and of the access-key report.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/remote_events.h"
#include "daemon/remote/registration_contract.h"

namespace trd::daemon::remote {

class IEnrollmentLog {
 public:
  virtual ~IEnrollmentLog() = default;
  virtual void NetworkUnread(std::string_view problem) = 0;
  // 209: the relay's host, the ICE servers kept and left out.
  virtual void Enrolled(const RegisteredDevice& device, bool replaced) = 0;
  virtual void NotKept(const std::exception& failure) = 0;
  virtual void Damaged(const std::exception& failure) = 0;
  virtual void Unreadable(const std::exception& failure) = 0;
  virtual void NotForgotten(const std::exception& failure) = 0;
  virtual void AccessKeyNotKept(const std::exception& failure) = 0;
  // Kind 1: the kept credential records no backend (224); kind 2: this daemon has none (225);
  // otherwise both are known and differ (223).
  virtual void OtherBackend(int kind, const std::optional<boost::urls::url>& kept,
                            const std::optional<boost::urls::url>& own) = 0;
  virtual void LogNotAvailable() = 0;
  virtual void LogBusy() = 0;
  virtual void LogTokenMalformed() = 0;
  virtual void LogUnreachable(std::string_view failure) = 0;
  virtual void LogUnavailable(std::string_view problem) = 0;
  virtual void LogRefused(RegistrationRejection rejection) = 0;
  virtual void LogAnswerInvalid(std::string_view problem) = 0;
  virtual void LogNotAudited() = 0;
  virtual void LogForgotten() = 0;
  virtual void LogForgetSkipped() = 0;
  virtual void LogAccessKeySet(std::string_view key_id) = 0;
  virtual void LogAccessKeyRemoved() = 0;
  virtual void LogAccessKeyKept(std::string_view key_id) = 0;
  virtual void LogRecordedRequiredWithoutKey() = 0;
  virtual void LogRecordedNotRequiredWithKey() = 0;
  virtual void LogAccessKeyNotEnrolled() = 0;
  virtual void LogAccessKeyAlreadySet() = 0;
  virtual void LogAccessKeyProtectionEnded() = 0;
  // 222, logged by the host when it makes the enrollment of a build with a backend.
  virtual void LogBuiltIn(std::string_view environment, std::string_view host) = 0;
};

class EnrollmentLog final : public IEnrollmentLog {
 public:
  explicit EnrollmentLog(const host::logging::LoggerFactory& factory) : log_(factory) {}
  explicit EnrollmentLog(host::logging::Logger logger) : log_(std::move(logger)) {}

  void NetworkUnread(std::string_view problem) override { log_.Log<"LogNetworkUnread">(problem); }
  void Enrolled(const RegisteredDevice& device, bool replaced) override;
  void NotKept(const std::exception& e) override { log_.LogWith<"LogNotKept">(e); }
  void Damaged(const std::exception& e) override { log_.LogWith<"LogDamaged">(e); }
  void Unreadable(const std::exception& e) override { log_.LogWith<"LogUnreadable">(e); }
  void NotForgotten(const std::exception& e) override { log_.LogWith<"LogNotForgotten">(e); }
  void AccessKeyNotKept(const std::exception& e) override {
    log_.LogWith<"LogAccessKeyNotKept">(e);
  }
  void OtherBackend(int kind, const std::optional<boost::urls::url>& kept,
                    const std::optional<boost::urls::url>& own) override;
  void LogNotAvailable() override { log_.Log<"LogNotAvailable">(); }
  void LogBusy() override { log_.Log<"LogBusy">(); }
  void LogTokenMalformed() override { log_.Log<"LogTokenMalformed">(); }
  void LogUnreachable(std::string_view failure) override { log_.Log<"LogUnreachable">(failure); }
  void LogUnavailable(std::string_view problem) override { log_.Log<"LogUnavailable">(problem); }
  void LogRefused(RegistrationRejection rejection) override { log_.Log<"LogRefused">(rejection); }
  void LogAnswerInvalid(std::string_view problem) override {
    log_.Log<"LogAnswerInvalid">(problem);
  }
  void LogNotAudited() override { log_.Log<"LogNotAudited">(); }
  void LogForgotten() override { log_.Log<"LogForgotten">(); }
  void LogForgetSkipped() override { log_.Log<"LogForgetSkipped">(); }
  void LogAccessKeySet(std::string_view key_id) override { log_.Log<"LogAccessKeySet">(key_id); }
  void LogAccessKeyRemoved() override { log_.Log<"LogAccessKeyRemoved">(); }
  void LogAccessKeyKept(std::string_view key_id) override { log_.Log<"LogAccessKeyKept">(key_id); }
  void LogRecordedRequiredWithoutKey() override { log_.Log<"LogRecordedRequiredWithoutKey">(); }
  void LogRecordedNotRequiredWithKey() override { log_.Log<"LogRecordedNotRequiredWithKey">(); }
  void LogAccessKeyNotEnrolled() override { log_.Log<"LogAccessKeyNotEnrolled">(); }
  void LogAccessKeyAlreadySet() override { log_.Log<"LogAccessKeyAlreadySet">(); }
  void LogAccessKeyProtectionEnded() override { log_.Log<"LogAccessKeyProtectionEnded">(); }
  void LogBuiltIn(std::string_view environment, std::string_view host) override {
    log_.Log<"LogBuiltIn">(environment, host);
  }

 private:
  host::logging::EventLog<host::logging::EnrollmentLogEvents> log_;
};

class IAccessKeyReportLog {
 public:
  virtual ~IAccessKeyReportLog() = default;
  virtual void LogReported(bool required) = 0;
  virtual void LogDiffers(bool sent, bool recorded) = 0;
  virtual void LogNotReported(std::string_view detail, int attempt,
                              std::chrono::nanoseconds retry_in) = 0;
  virtual void LogGaveUp(int attempts, std::string_view detail) = 0;
};

class AccessKeyReportLog final : public IAccessKeyReportLog {
 public:
  explicit AccessKeyReportLog(const host::logging::LoggerFactory& factory) : log_(factory) {}
  explicit AccessKeyReportLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  void LogReported(bool required) override { log_.Log<"LogReported">(required); }
  void LogDiffers(bool sent, bool recorded) override { log_.Log<"LogDiffers">(sent, recorded); }
  void LogNotReported(std::string_view detail, int attempt,
                      std::chrono::nanoseconds retry_in) override {
    log_.Log<"LogNotReported">(detail, attempt, retry_in);
  }
  void LogGaveUp(int attempts, std::string_view detail) override {
    log_.Log<"LogGaveUp">(attempts, detail);
  }

 private:
  host::logging::EventLog<host::logging::AccessKeyReportLogEvents> log_;
};

}  // namespace trd::daemon::remote
