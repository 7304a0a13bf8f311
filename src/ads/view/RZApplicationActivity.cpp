#include "ads/view/RZApplicationActivity.h"

#include "platform/Application.h"

namespace ads {

void RZObserveApplicationActivity(std::vector<plat::NotificationCenter::Token>& tokens,
                                  std::function<void()> didBecomeActive,
                                  std::function<void()> willResignActive) {
    auto& center = plat::NotificationCenter::defaultCenter();
    tokens.push_back(center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                        [active = std::move(didBecomeActive)](const plat::Notification&) {
                                            if (active)
                                                active();
                                        }));
    tokens.push_back(center.addObserver(plat::Application::WillResignActiveNotification, nullptr,
                                        [resign = std::move(willResignActive)](const plat::Notification&) {
                                            if (resign)
                                                resign();
                                        }));
}

} // namespace ads
