"""Mender's cases: those both engines pass (engine_cases.py), its module
timeout striking during programming, and signed artifacts under its
ArtifactVerifyKey."""

from engine_cases import EngineCases
from gateway_harness import (FIRST_ADAPTER, MODULE_TIMEOUT, OLD_VERSION, SERIALS, SLOW_BLOCK_MS,
                             GatewayCase, holds)


class MenderCases(EngineCases, GatewayCase):
    engine = "mender"

    def test_module_timeout(self):
        """Mender's module timeout strikes during programming: Mender sends the
        module SIGTERM, which pelstation itself receives (the module is replaced
        by it), so the device stops after its current block and its record is
        written before Mender reports the failure; the rerun completes it."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.write("etc/mender/mender.conf", '{"ModuleTimeoutSeconds": %d}\n' % MODULE_TIMEOUT)
        gw.device(SERIALS[0], *holds(OLD_VERSION), f"program_ms {SLOW_BLOCK_MS}")
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=False)
        self.assertTrue("timed out. Sending SIGTERM" in output, f"Mender's timeout did not strike:\n{output}")
        self.expect_stopped(gw, SERIALS[0], " when the timeout struck")
        gw.write("etc/mender/mender.conf", "{}\n")
        self.expect_rerun_completes(gw, ["UserAbort", "Completed"])

    def test_signatures(self):
        """Given the maker's verification key, Mender refuses an unsigned
        artifact, touching no device, and installs the one
        make-mender-artifact signed."""
        gw = self.gateway(FIRST_ADAPTER)
        gw.device(SERIALS[0], *holds(OLD_VERSION))
        gw.device(SERIALS[1], *holds(OLD_VERSION))
        gw.install(gw.fixture.artifact_verify_key, "etc/mender/artifact-verify-key.pem", 0o644)
        gw.write("etc/mender/mender.conf",
                 '{"ArtifactVerifyKey": "/etc/mender/artifact-verify-key.pem"}\n')
        status, output = gw.run(self.engine)
        self.expect_engine(status, output, success=False)
        self.assertTrue("expecting signed artifact" in output,
                        f"not refused for want of a signature:\n{output}")
        self.assertTrue(gw.flash(SERIALS[0]) is None, f"{SERIALS[0]} was opened for an unsigned artifact")
        status, output = gw.run(self.engine, package=gw.fixture.signed_artifact)
        self.expect_engine(status, output, success=True)
        self.expect_programmed(gw, SERIALS[0])
        self.expect_outcomes(gw, SERIALS[0], ["Completed"])
