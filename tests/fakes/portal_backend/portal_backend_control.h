// Where a test finds the test backend's control interface (portal_backend.cc), which reports
// what the portal frontend asked of the backend and lets the test play the desktop's user.
#ifndef TESTS_FAKES_PORTAL_BACKEND_PORTAL_BACKEND_CONTROL_H_
#define TESTS_FAKES_PORTAL_BACKEND_PORTAL_BACKEND_CONTROL_H_

namespace corvel_test {

// In the backends' namespace, where a client sees a desktop's backend leave and come back.
inline constexpr char kPortalBackendBusName[] = "org.freedesktop.impl.portal.desktop.corvel_test";
inline constexpr char kPortalBackendControlPath[] = "/app/corvel/test/PortalBackend";
inline constexpr char kPortalBackendControlInterface[] = "app.corvel.test.PortalBackend";

}  // namespace corvel_test

#endif  // TESTS_FAKES_PORTAL_BACKEND_PORTAL_BACKEND_CONTROL_H_
