// SPDX-License-Identifier: MIT
#include "scand/dnssd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

#include "platform/network.h"

namespace trx9::scand {

// Announces the scan service through Avahi and keeps the announcement up across name clashes and
// daemon restarts. Start() creates a poll with its own thread and a client on it; from then on the
// callbacks do the work: OnClient() publishes when the daemon is running, and OnGroup() picks
// another name on a clash and publishes again. Both get the Impl as their data pointer, so it has
// to outlive the client, and Stop() ends the thread before it frees anything.
struct DnsSd::Impl {
  Announcement a;
  // The name in use, which a clash may have changed from a.name; it survives a reconnect.
  std::string name;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  // Takes the client as an argument because avahi_client_new() can call OnClient() before it
  // returns, when `client` is not set yet.
  void Publish(AvahiClient* c);
  // The daemon went away (a restart): the old client and its group are no use; a new client
  // waits for the daemon and announces again once it is back.
  void Reconnect();
};

namespace {

void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  auto* impl = static_cast<DnsSd::Impl*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another service has the name: take the next one Avahi suggests.
    char* next = avahi_alternative_service_name(impl->name.c_str());
    impl->name = next;
    avahi_free(next);
    std::fprintf(stderr, "trx9-scand: the name is taken, announcing as \"%s\"\n", impl->name.c_str());
    // Publish() returns at once on a group that still has entries, so it has to be emptied first.
    avahi_entry_group_reset(g);
    impl->Publish(avahi_entry_group_get_client(g));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    std::fprintf(stderr, "trx9-scand: the announcement failed: %s\n",
                 avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
  }
}

void OnClient(AvahiClient* c, AvahiClientState state, void* data) {
  auto* impl = static_cast<DnsSd::Impl*>(data);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      impl->Publish(c);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host's own name is being settled, so the entries are withdrawn; the next S_RUNNING
      // finds the group empty and publishes again. There is no group before the first Publish().
      if (impl->group) avahi_entry_group_reset(impl->group);
      break;
    case AVAHI_CLIENT_CONNECTING:
      std::fprintf(stderr, "trx9-scand: avahi-daemon is not running: serving unannounced until it starts\n");
      break;
    case AVAHI_CLIENT_FAILURE:
      if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
        std::fprintf(stderr, "trx9-scand: avahi-daemon went away: announcing again once it is back\n");
        impl->Reconnect();
        break;
      }
      std::fprintf(stderr, "trx9-scand: DNS-SD stopped: %s; serving all the same\n",
                   avahi_strerror(avahi_client_errno(c)));
      break;
  }
}

}  // namespace

void DnsSd::Impl::Publish(AvahiClient* c) {
  if (!group) group = avahi_entry_group_new(c, OnGroup, this);
  if (!group) return;
  // Entries are there already when S_RUNNING comes again without a reset; adding them twice would
  // clash.
  if (!avahi_entry_group_is_empty(group)) return;
  AvahiStringList* txt = nullptr;
  // avahi_string_list_add() puts each string in front, so going backwards keeps the order of
  // a.txt, with txtvers first.
  for (auto it = a.txt.rbegin(); it != a.txt.rend(); ++it) txt = avahi_string_list_add(txt, it->c_str());
  const AvahiIfIndex iface =
      a.loopbackOnly ? static_cast<AvahiIfIndex>(platform::LoopbackInterfaceIndex()) : AVAHI_IF_UNSPEC;
  int e = avahi_entry_group_add_service_strlst(
      group, iface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name.c_str(),
      a.secure ? "_uscans._tcp" : "_uscan._tcp", nullptr, nullptr, static_cast<uint16_t>(a.port), txt);
  avahi_string_list_free(txt);
  // A clash known to the local daemon shows up here at once, while one on the network reaches
  // OnGroup() after the commit. Nothing was added, so the group is still empty and the next call
  // gets past its test.
  if (e == AVAHI_ERR_COLLISION) {
    char* next = avahi_alternative_service_name(name.c_str());
    name = next;
    avahi_free(next);
    return Publish(c);
  }
  // Entries are not announced until the group is committed.
  if (e >= 0) e = avahi_entry_group_commit(group);
  if (e < 0) std::fprintf(stderr, "trx9-scand: cannot announce the service: %s\n", avahi_strerror(e));
}

// On the poll's thread, inside the old client's callback (as Avahi's own tools reconnect).
void DnsSd::Impl::Reconnect() {
  avahi_client_free(client);  // frees the group too
  client = nullptr;
  // Cleared before the new client is made, so that Publish() creates a group on that client and
  // does not use the freed one.
  group = nullptr;
  int error = 0;
  client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, OnClient, this, &error);
  if (!client)
    std::fprintf(stderr, "trx9-scand: DNS-SD stopped: %s; serving all the same\n", avahi_strerror(error));
}

std::vector<std::string> UscanTxt(const std::string& makeAndModel, const std::string& uuid, bool duplex,
                                  const std::string& baseUrl) {
  // TXT strings are at most 255 bytes each.
  auto fit = [](std::string s) { return s.substr(0, 255); };
  // `baseUrl` is joined to paths that begin with '/', so it should not end in one.
  return {"txtvers=1",
          fit("ty=" + makeAndModel),
          "rs=eSCL",
          "vers=2.63",
          "pdl=image/jpeg,image/png,application/pdf",
          "cs=binary,grayscale,color",
          "is=adf",
          std::string("duplex=") + (duplex ? "T" : "F"),
          fit("UUID=" + uuid),
          fit("representation=" + baseUrl + "/eSCL/ScannerIcon.png"),
          fit("adminurl=" + baseUrl + "/eSCL/ScannerStatus")};
}

bool DnsSd::Start(const Announcement& announcement) {
  Stop();
  auto impl = std::make_unique<Impl>();
  impl->a = announcement;
  impl->name = announcement.name;
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) return false;
  int error = 0;
  // Without the daemon the client waits for it: the service is announced once it starts.
  impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AVAHI_CLIENT_NO_FAIL, OnClient,
                                  impl.get(), &error);
  if (!impl->client) {
    std::fprintf(stderr, "trx9-scand: not announced by DNS-SD (%s); serving all the same\n",
                 avahi_strerror(error));
    avahi_threaded_poll_free(impl->poll);
    return false;
  }
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    // The client goes before the poll it runs on. Impl has no destructor for these handles, so
    // each early return frees them itself.
    avahi_client_free(impl->client);
    avahi_threaded_poll_free(impl->poll);
    return false;
  }
  // Moving the pointer leaves the Impl at its address, which the callbacks already hold.
  impl_ = std::move(impl);
  return true;
}

void DnsSd::Stop() {
  if (!impl_) return;
  // Once the thread has stopped, no callback can run while the client and the Impl are freed. Not
  // to be called from a callback, which runs on that thread.
  avahi_threaded_poll_stop(impl_->poll);
  // Null when Reconnect() could not make a new client.
  if (impl_->client) avahi_client_free(impl_->client);  // frees the group too
  avahi_threaded_poll_free(impl_->poll);
  impl_.reset();
}

DnsSd::DnsSd() = default;

DnsSd::~DnsSd() {
  Stop();
}

}  // namespace trx9::scand
