#pragma once
// Tests of the settings store and the persistent maps start and end as a fresh process would:
// no store, no manager, no uploader, an empty agent folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"

namespace analytics {

class AgentStateFixture : public testing::Test {
protected:
    static constexpr const char* kRefusedServerURL = "http://127.0.0.1:1/aas.do";
    void SetUp() override {
        launchApplication();
        reset();
    }
    void TearDown() override { reset(); }
    static void reset() {
        // A configuration request, or an install event that may ask for one, ends with its test.
        ReduvoPulseRequest::cleanUp();
        // No report leaves the machine: uploads meet a refused connection and stay stored.
        ReduvoDataSender::cleanup();
        ReduvoNetworkUtil::resetForTesting();
        ReduvoNetworkUtil::setServerURL(kRefusedServerURL);
        ReduvoGlobalPersistentManager::purgeSharedInstance();
        ReduvoGlobalVariableStorage::cleanup();
        ReduvoUtil::setLogLevel(1);
        std::error_code ec;
        std::filesystem::remove_all(ReduvoUtil::filePathDirectory(), ec);
    }
    // The agent starts at once only in a launched application; one launch serves the process.
    static void launchApplication() {
        auto& application = plat::Application::sharedApplication();
        application.launch();
        application.becomeActive();
    }
    // A restart: the maps are read again from their files, the store starts with its defaults.
    static void restart(const std::string& apiKey) {
        ReduvoGlobalPersistentManager::purgeSharedInstance();
        ReduvoGlobalVariableStorage::cleanup();
        ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(apiKey);
    }
    static std::shared_ptr<ReduvoGlobalVariableStorage> store() {
        return ReduvoGlobalVariableStorage::sharedInstance();
    }
    static std::shared_ptr<ReduvoGlobalPersistentManager> maps() {
        return ReduvoGlobalPersistentManager::sharedInstance();
    }
    // Waits until every operation submitted to the map before has run.
    static void drain(ReduvoGlobalPersistentManager::Map map) {
        maps()->writeSync(map, [](plat::Value&) {});
    }
};

} // namespace analytics
