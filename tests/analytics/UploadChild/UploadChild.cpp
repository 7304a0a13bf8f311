// The uploader in a process of its own, for the kill test: hands over `count` session reports
// from the `first` of a file (each a 4-byte big-endian length and the bytes) to the report
// uploader pointed at a URL,
// asks for a pass over the stored ones, and says "idle" once every report is acknowledged. Its
// log (each acknowledged block named) goes to standard output, which the test reads.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../UploadChildShared.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"

int main(int argc, char** argv) {
    using namespace analytics;
    if (argc < 5)
        return 2;
    const size_t first = size_t(std::atol(argv[3])), count = size_t(std::atol(argv[4]));
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    std::ifstream in(argv[2], std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> reports;
    for (size_t at = 0; at + 4 <= all.size();) {
        const size_t n = size_t(uint8_t(all[at])) << 24 | size_t(uint8_t(all[at + 1])) << 16 |
                         size_t(uint8_t(all[at + 2])) << 8 | size_t(uint8_t(all[at + 3]));
        reports.push_back(all.substr(at + 4, n));
        at += 4 + n;
    }
    ReduvoUtil::setLogLevel(2);
    ReduvoGlobalVariableStorage::sharedInstance()->setApiKey(uploadchild::kApiKey);
    ReduvoNetworkUtil::setServerURL(argv[1]);
    auto queue = std::make_shared<plat::DispatchQueue>("upload child");
    ReduvoDataSender::setupInstanceWithQueue(queue, nullptr);
    auto sender = ReduvoDataSender::instance();
    auto envelopes = std::make_shared<ReduvoSession>(uploadchild::kApiKey, std::string("1.0"), 1.7e9);
    sender->setDataSenderDelegate(envelopes);
    std::printf("ready\n");
    std::fflush(stdout);
    for (size_t i = first; i < first + count && i < reports.size(); ++i) {
        sender->sendSessionsData(reports[i]); // stored when this returns
        std::printf("handed over %zu\n", i);
        std::fflush(stdout);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (sender->runningTaskCount() == 0) {
            if (ReduvoDataSender::storedReports().empty())
                break;
            plat::NotificationCenter::defaultCenter().post(ReduvoNetworkUtil::kNetworkStatusChangedNotification);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("idle\n");
    std::fflush(stdout);
    ReduvoDataSender::cleanup();
    return 0;
}
