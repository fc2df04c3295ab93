/*
 * Ties a worker's lifetime to its link: the constructor wraps the device in a worker, the
 * destructor hands that worker to Release, and the factory builds such links on one shared clock.
 */
#include "uDeviceLink.h"

TWorkerDeviceLink::TWorkerDeviceLink(std::unique_ptr<TAstroDevice> Device,
                                     std::shared_ptr<TWorkerClock> Clock)
    : FWorker(std::make_unique<TDeviceWorker>(std::move(Device), std::move(Clock))) {}

TWorkerDeviceLink::~TWorkerDeviceLink() {
    TDeviceWorker::Release(FWorker);
}

TDeviceLinkFactory WorkerLinkFactory(std::shared_ptr<TWorkerClock> Clock) {
    return [Clock](std::unique_ptr<TAstroDevice> Device) -> std::unique_ptr<TDeviceLink> {
        return std::make_unique<TWorkerDeviceLink>(std::move(Device), Clock);
    };
}
