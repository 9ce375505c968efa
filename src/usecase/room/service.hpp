/*
 * Declares the room service that fulfils Contract by way of repositories handed to its
 * constructor.
 */
#pragma once
#include "domain/repositories/room_repository.hpp"
#include "domain/repositories/user_repository.hpp"
#include "usecase/room/contract.hpp"

namespace quillmesh::usecase::room {

class Service final : public Contract {
 public:
  // Only references are kept, so both repositories must outlive the service.
  Service(domain::repositories::UserRepository& users, domain::repositories::RoomRepository& rooms)
      : users_(users), rooms_(rooms) {}

  base::Result<CreateResult> Create(const CreateParams& params) override;
  base::Result<ListMyResult> ListMy(const ListMyParams& params) override;
  base::Result<ValidateResult> Validate(const ValidateParams& params) override;

 private:
  [[maybe_unused]] domain::repositories::UserRepository& users_;
  domain::repositories::RoomRepository& rooms_;
};

}  // namespace quillmesh::usecase::room
