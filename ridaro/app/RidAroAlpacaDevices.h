// The members of the four served Alpaca devices: camera (with the image download), telescope,
// focuser and filter wheel. The read and write handlers run under the server's lock taken by
// the dispatcher; they answer false for a member they do not know.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "RidAroAlpaca.h"

bool GetCameraProperty(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params,
                       std::string& Value);
bool PutCameraMethod(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params);
// The "imagearray" read: takes the lock itself, renders when the exposure's image is not yet
// taken, and builds the reply (ImageBytes when the client accepts it, else JSON) outside the lock.
void SendImageArray(TRidAroServer& Server, const TRidAroRequest& Request, TRidAroResponse& Response,
                    uint32_t ClientId);

// The ImageBytes reply of a frame: the 44-byte header and the samples column by column,
// produced in cache-sized column bands while they are sent.
std::unique_ptr<TRidAroBody> ImageBytesBody(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId,
                                            uint32_t ServerId);
// The same of a shared image: the reply takes its bands from it under the share's lock and ends
// early when the image is taken back; nullptr when it is taken back already.
std::unique_ptr<TRidAroBody> ImageBytesBody(std::shared_ptr<TRidAroImageShare> Image, uint32_t ClientId,
                                            uint32_t ServerId);
// The ImageBytes error reply: the header with the error number, then the message bytes.
std::string ImageBytesError(int32_t ErrorNumber, const std::string& Message, uint32_t ClientId,
                            uint32_t ServerId);
// The JSON image reply of a frame, as a body of its own and as text.
std::unique_ptr<TRidAroBody> ImageJsonBody(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId,
                                           uint32_t ServerId);
std::unique_ptr<TRidAroBody> ImageJsonBody(std::shared_ptr<TRidAroImageShare> Image, uint32_t ClientId,
                                           uint32_t ServerId);
std::string ImageJson(std::shared_ptr<const TQXFrame> Frame, uint32_t ClientId, uint32_t ServerId);

bool GetTelescopeProperty(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params,
                          std::string& Value);
bool PutTelescopeMethod(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params);
// Index 0..6 of the built-in axis rate nearest to |Rate| (degrees per second); ties take the lower.
int32_t NearestSimRateIndex(double Rate);
int32_t RateIndexOf(TRidAroServer& Server, double Rate);

bool GetFocuserProperty(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params,
                        std::string& Value);
bool PutFocuserMethod(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params);
std::string FocuserValueOrMissing(double Value);

bool GetFilterWheelProperty(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params,
                            std::string& Value);
bool PutFilterWheelMethod(TRidAroServer& Server, const std::string& Member, const TAlpacaParams& Params);
