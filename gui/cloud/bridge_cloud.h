// BridgeCloud: the cloud as the page bridge's scene flows use it (login
// state, the scene bound to a cloud scene, saving into the cloud). The cloud
// link implements it over its CloudBridge; tests hand the page bridge a fake.
//
// Threads: GUI thread. Ownership: the link that made it owns it; the page
// bridge only points to it while the link lives. Errors: none thrown;
// save_doc_blocking reports its failure as (false, message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"

namespace quorvel::cloud_ui {

class BridgeCloud {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* LOGIN_WAIT_TOAST = "cloud-login-wait";
  virtual ~BridgeCloud() = default;
  virtual bool logged_in() const = 0;
  virtual std::optional<std::int64_t> bound_id() const = 0;
  virtual std::optional<std::string> bound_name() const = 0;
  virtual void forget() = 0;
  virtual void save_doc(const Json& doc) = 0;
  virtual std::pair<bool, std::string> save_doc_blocking(const Json& doc, bool as_new,
                                                         const std::optional<std::string>& name) = 0;
  virtual void prompt_save_new(const Json& doc) = 0;
  virtual void login_then_save() = 0;
  virtual void hint_after_local_save() = 0;
};

}  // namespace quorvel::cloud_ui
