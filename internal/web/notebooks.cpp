#include "internal/web/notebooks.h"

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::web {

std::string userDir(const config::Config& cfg, std::string_view sub) {
  std::string data;
  data.append(cfg.OIDC.Issuer).append("|").append(sub);
  std::string key = platform::Hex(platform::Sha256(data).substr(0, 16));
  return platform::JoinPath(platform::JoinPath(cfg.DataDir, "users"), key);
}

namespace {

platform::Result<std::shared_ptr<store::Store>> openStore(const config::Config& cfg,
                                                          std::string_view sub,
                                                          const std::string& dir) {
  auto box = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, sub);
  if (!box) return platform::Fail(box.error());
  auto st = store::Store::Open(dir, std::make_shared<const vault::Cipher>(std::move(*box)));
  if (!st) return platform::Fail(st.error());
  return std::shared_ptr<store::Store>(std::move(*st));
}

}  // namespace

Notebooks::Notebooks() : open_(openStore) {}

platform::Result<Book> Notebooks::Get(const config::Config& cfg, std::string_view sub,
                                      std::string_view name, std::string_view email) {
  std::string dir = userDir(cfg, sub);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(dir);
    if (it == slots_.end()) it = slots_.emplace(dir, std::make_shared<Slot>()).first;
    slot = it->second;
  }
  std::lock_guard latch(slot->latch);
  if (slot->st) return Book{slot->st, slot->sidebar};
  auto now = std::chrono::steady_clock::now();
  if (slot->failed && now - slot->failedAt < retry_) return platform::Fail(slot->failed);

  auto opened = open_(cfg, sub, dir);
  if (!opened) {
    platform::Logf("could not open the notebook of %s <%s>: %v", name, email, opened.error());
    slot->failed = opened.error();
    slot->failedAt = now;
    return platform::Fail(opened.error());
  }
  slot->failed = platform::Error();
  if (size_t n = (*opened)->Damaged().size()) {
    platform::Logf("opened the notebook of %s <%s>; damaged files set aside in %s: %d", name,
                   email, platform::JoinPath(dir, "damaged"), n);
  }
  // owner.txt is no part of a notebook; whatever left it there, it goes once the notebook opens.
  platform::RemoveFile(platform::JoinPath(dir, "owner.txt")).IgnoreError();
  slot->st = *opened;
  slot->sidebar = std::make_shared<ReadyReply>();
  return Book{slot->st, slot->sidebar};
}

}  // namespace tarn::web
