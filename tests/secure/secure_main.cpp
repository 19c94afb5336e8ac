// secure_main.cpp - the test program's start: the test CA becomes the
// process's trust store and the test personal store its "MY" store (unless
// the environment names one already), before any test binds the provider.
#include "test_certs.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
#ifdef _WIN32
    // Windows: the system's stores; the runner added the test CA to the root store.
    (void)certs;
#else
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    setenv("FVMAIL_CERT_STORE", certs.storeDir.c_str(), 0);
#endif
    return RUN_ALL_TESTS();
}
