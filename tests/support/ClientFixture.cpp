/*
 * Gives the client tests their view, their client and their update server: RecordingView gathers
 * what the client reports, ClientFixture starts a client on the test installation and drives it by
 * explicit timer ticks, and UpdateClientFixture points the installation's update settings at a
 * local HTTP server and runs one update to its end. StartClient must come before TickUntil or
 * RunUpdate, since both call into `client`.
 */
#include "ClientFixture.h"

#include <cstdlib>

#include "Catalogue.h"
#include "Process.h"
#include "jobs/Snapshot.h"
#include "support/StoreTime.h"

namespace zk40test {

bool RecordingView::Saw(const std::string& text) const {
    for (const auto& s : statuses)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

void RecordingView::ActionChanged(uint32_t handle, zk40::ActionField field) {
    zk40::ActionSnapshot a;
    // Only status changes are kept, and only when a snapshot of the action can be taken.
    if (field == zk40::ActionField::Status && zk40::SnapshotAction(handle, &a))
        actionTexts.push_back(a.status);
}

void ClientFixture::SetUp() {
    EnsureQtApp();
    app->base.SetDword("ShippedModules", 1);
}

void ClientFixture::StartClient() {
    StopClient();
    client = std::make_unique<zk40::TZarkellClient>(*app, paths, zk40::SystemClock::Instance(),
                                                    view, nullptr);
    // Alignment is turned off and the first tick is sent straight away, so the client starts work
    // without waiting for a tick boundary.
    client->SetTickAlignment(false);
    client->SetupWindow();
    client->EvTimer();
}

void ClientFixture::StopClient() {
    // The window is closed while the client still exists, before the client is destroyed.
    if (client) client->CloseWindow();
    client.reset();
}

bool ClientFixture::TickUntil(const std::function<bool()>& done) {
    return WaitFor(
        [&] {
            // Each poll sends five timer ticks, then lets the pump serve for 20 units with a stop
            // test that never ends it early. WaitFor keeps polling until done() holds or 60000 has
            // passed.
            for (int i = 0; i < 5; ++i) client->EvTimer();
            client->Pump().WaitServing([] { return false; }, 20);
            return done();
        },
        60000);
}

void UpdateClientFixture::SetUp() {
    ClientFixture::SetUp();
    // A proxy from the developer's environment must not intercept loopback.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    app->base.SetString("UpdateServer", ServerUrl());
    app->base.SetDword("ConnType", 2);
    signer.Trust(app->base);
}

void UpdateClientFixture::ServeConfig(const std::string& text, uint32_t version) {
    server.Serve(kConfigPath, ZipBytes({{"zk40.cfg", text}}));
    signer.ServeSignature(server, kConfigPath, text, version);
}

bool UpdateClientFixture::RunUpdate() {
    app->base.SetDword("NextUpdate", zk40::CurrentStoreTime());
    bool started = false;
    return TickUntil([&] {
        // `started` latches, so done() holds only once the update has been seen running and has
        // then stopped. A check of UpdateRunning() alone would also be true before the update
        // begins.
        started |= client->UpdateRunning();
        return started && !client->UpdateRunning();
    });
}

}  // namespace zk40test
