#include "internal/shared_cells.h"

#include "internal/client_impl.h"

namespace orvalis::client {

ClientSharedCells Client::new_shared_cells() {
  ClientSharedCells cells;
  cells.group_fetches = std::make_shared<GroupFetchTable>();
  cells.history_sync = std::make_shared<Guarded<HistorySyncAccounting>>();
  cells.primary_device_requests = std::make_shared<Guarded<std::vector<zadazi::binary::PrimaryDeviceRequestKey>>>();
  cells.history_sync_queue = cells.history_sync;
  return cells;
}

zadazi::runtime::Task<std::expected<GroupMetadata, GroupError>> fetch_group_metadata_shared(Client& client,
                                                                                            zadazi::binary::Jid group) {
  // The table and the client stay alive for as long as this fetch or any of its followers runs.
  auto table = client.impl().shared_cells.group_fetches;
  auto self = client.shared_from_this();
  GroupFetch fetch = [self, group]() { return fetch_group_metadata(self->routing().iq_link(), group); };
  co_return co_await fetch_group_metadata_shared(*table, std::move(group), std::move(fetch));
}

}  // namespace orvalis::client
