#pragma once
#include <memory>
#include <string_view>

#include "domain/repositories/room_repository.hpp"
#include "domain/repositories/user_repository.hpp"
#include "usecase/user/contract.hpp"

namespace quillmesh::usecase::user {

// "^[A-Za-z][A-Za-z0-9_]{2,19}$"
bool isValidUsername(std::string_view name);
// 6 to 50 bytes with at least one ASCII letter and one ASCII digit.
bool isValidPassword(std::string_view password);

class Service final : public Contract {
 public:
  Service(domain::repositories::UserRepository& users, domain::repositories::RoomRepository& rooms)
      : userRepo_(users), roomRepo_(rooms) {}

  base::Result<RegisterResult> Register(const RegisterParams& params) override;
  base::Result<LoginResult> Login(const LoginParams& params) override;
  base::Result<MeResult> GetCurrentUser(std::string_view userID) override;

 private:
  domain::repositories::UserRepository& userRepo_;
  [[maybe_unused]] domain::repositories::RoomRepository& roomRepo_;
};

std::unique_ptr<Service> NewService(domain::repositories::UserRepository& users,
                                    domain::repositories::RoomRepository& rooms);

}  // namespace quillmesh::usecase::user
