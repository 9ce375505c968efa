#pragma once
#include <functional>
#include <memory>
#include <string_view>

#include "domain/repositories/room_repository.hpp"
#include "domain/repositories/user_repository.hpp"
#include "usecase/user/contract.hpp"
#include "usecase/user/password.hpp"

namespace quillmesh::usecase::user {

// "^[A-Za-z][A-Za-z0-9_]{2,19}$"
bool isValidUsername(std::string_view name);
// 6 to 50 bytes with at least one ASCII letter and one ASCII digit.
bool isValidPassword(std::string_view password);

class Service final : public Contract {
 public:
  // Checks a password against a stored string (true: match); Argon2id unless
  // a test puts something cheaper or counting in its place.
  using Verifier = std::function<base::Result<bool>(std::string_view encodedHash, std::string_view password)>;

  Service(domain::repositories::UserRepository& users, domain::repositories::RoomRepository& rooms,
          Verifier verify = verifyPasswordArgon2)
      : userRepo_(users), roomRepo_(rooms), verify_(std::move(verify)) {}

  base::Result<RegisterResult> Register(const RegisterParams& params) override;
  base::Result<LoginResult> Login(const LoginParams& params) override;
  base::Result<MeResult> GetCurrentUser(std::string_view userID) override;

 private:
  domain::repositories::UserRepository& userRepo_;
  [[maybe_unused]] domain::repositories::RoomRepository& roomRepo_;
  Verifier verify_;
};

std::unique_ptr<Service> NewService(domain::repositories::UserRepository& users,
                                    domain::repositories::RoomRepository& rooms);

}  // namespace quillmesh::usecase::user
