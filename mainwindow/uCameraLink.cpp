#include "uCameraLink.h"

TWorkerCameraLink::~TWorkerCameraLink() {
    // A link dropped without Release still must not free a running thread's objects under it.
    if (W) {
        W->StopAndWait();
        TCameraWorker::Release(W);
    }
}

std::unique_ptr<TCameraLink> TWorkerCameraLinkFactory::Create(std::unique_ptr<TAstroCamera> Camera) {
    return std::make_unique<TWorkerCameraLink>(std::make_unique<TCameraWorker>(std::move(Camera), FClock));
}
