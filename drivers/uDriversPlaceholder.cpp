// Keeps the driver library non-empty until its first unit lands.
namespace zorv_drivers_detail { int placeholder = 0; }
