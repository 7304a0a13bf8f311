/*
 * Keeps one shared repeating timer behind a mutex and turns its ticks into notification posts.
 * After a purge the slot is empty, so the next create call starts a new beater with its own
 * interval.
 */
#include "analytics/ReduvoHeartBeater.h"

#include <mutex>

#include "platform/NotificationCenter.h"
#include "platform/Timer.h"

namespace analytics {
namespace {

std::mutex beaterMutex;
std::shared_ptr<ReduvoHeartBeater> sharedBeater;

} // namespace

std::shared_ptr<ReduvoHeartBeater> ReduvoHeartBeater::createAndStartInstance(double interval) {
    std::lock_guard<std::mutex> lock(beaterMutex);
    if (!sharedBeater) {
        sharedBeater = std::make_shared<ReduvoHeartBeater>();
        // Started under the lock, so instance() on another thread cannot return a beater that has
        // no timer yet.
        sharedBeater->start(interval);
    }
    return sharedBeater;
}

std::shared_ptr<ReduvoHeartBeater> ReduvoHeartBeater::instance() {
    std::lock_guard<std::mutex> lock(beaterMutex);
    return sharedBeater;
}

void ReduvoHeartBeater::purgeSharedInstance() {
    std::shared_ptr<ReduvoHeartBeater> dropped;
    {
        std::lock_guard<std::mutex> lock(beaterMutex);
        dropped.swap(sharedBeater);
    }
    // Destroyed outside the lock: it invalidates its timer.
}

ReduvoHeartBeater::~ReduvoHeartBeater() {
    if (timer_)
        timer_->invalidate();
}

void ReduvoHeartBeater::start(double interval) {
    if (timer_)
        timer_->invalidate();
    // The destructor invalidates the timer, so the timer never outlives the beater it calls.
    ReduvoHeartBeater* self = this;
    // Captures a raw pointer because a shared one would form a cycle through timer_ and keep the
    // destructor from running.
    timer_ = plat::Timer::scheduled(interval, true, [self](plat::Timer&) { self->heartBeat(); });
}

void ReduvoHeartBeater::heartBeat() {
    plat::NotificationCenter::defaultCenter().post(kHeartBeatNotification);
}

} // namespace analytics
