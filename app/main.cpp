// The Linux entry of the game: parses the tooling flags, creates the application and runs the
// main run loop until the game quits, the time limit passes or Ctrl-C.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Options.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Random.h"
#include "platform/RunLoop.h"

namespace {

class SkeletonDelegate : public plat::ApplicationDelegate {
public:
    explicit SkeletonDelegate(const app::Options& options) : options_(options) {}

    void applicationDidFinishLaunching(plat::Application& application) override {
        start_ = plat::Clock::now();
        plat::logf("pingpong: started (%s, %s clock)", options_.headless ? "headless" : "windowed",
                   options_.virtualClock ? "virtual" : "real");
        double limit = -1;
        if (options_.seconds) limit = *options_.seconds;
        if (options_.frames) limit = static_cast<double>(*options_.frames) / 60.0;
        if (limit >= 0)
            plat::RunLoop::main().performAfter(limit, [&application] { application.terminate(0); });
    }

    void applicationWillTerminate(plat::Application&) override {
        plat::logf("pingpong: ran for %.3f s of game time", plat::Clock::now() - start_);
    }

private:
    app::Options options_;
    double start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto options = app::parseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!options) {
        std::fprintf(stderr, "pingpong: %s\n%s", error.c_str(), app::usage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(app::usage().c_str(), stdout);
        return 0;
    }
    if (options->virtualClock) plat::Clock::setVirtual(true);
    if (options->seed) plat::Random::seed(*options->seed);

    plat::Application& application = plat::Application::sharedApplication();
    application.setDelegate(std::make_shared<SkeletonDelegate>(*options));
    return application.run();
}
