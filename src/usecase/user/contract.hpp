#pragma once
// The user use case. Operations block (database, Argon2id); handlers run them
// on the blocking pool. Business failures are errors whose text is the code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace quillmesh::usecase::user {

struct RegisterParams {
  std::string Username;
  std::string Password;
};
using LoginParams = RegisterParams;

struct MeResult {
  std::string ID;
  std::string Username;
  std::optional<base::Time> CreatedAt;
};

struct LoginResult {
  std::string Token;
  int64_t ExpiresIn = 0;
  MeResult User;
};

struct RegisterResult {
  std::string Message;
  std::string UserID;
  std::optional<base::Time> CreatedAt;
};

class Contract {
 public:
  virtual ~Contract() = default;
  virtual base::Result<RegisterResult> Register(const RegisterParams& params) = 0;
  virtual base::Result<LoginResult> Login(const LoginParams& params) = 0;
  virtual base::Result<MeResult> GetCurrentUser(std::string_view userID) = 0;
};

}  // namespace quillmesh::usecase::user
