"""The GPU tests run on a real device under the validation layer with synchronization validation, in a
process of their own: the layer must be chosen before the first GPU call. Any message of the layer fails
the run."""
import atexit
import os
import shutil
import tempfile

_folder = tempfile.mkdtemp(prefix="quorl_gpu_")
# Registered before the module's own exit hook, so it runs after the devices are released.
atexit.register(shutil.rmtree, _folder, True)
LAYER_LOG = os.path.join(_folder, "validation.log")
_settings = os.path.join(_folder, "vk_layer_settings.txt")
with open(_settings, "w") as settings:
    settings.write("khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
                   "khronos_validation.report_flags = error,warn\n"
                   "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                   f"khronos_validation.log_filename = {LAYER_LOG}\n")
os.environ["VK_LAYER_SETTINGS_PATH"] = _settings
os.environ["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"

from quorl import quorlpy as q  # noqa: E402


def pytest_sessionfinish(session, exitstatus):
    if not q.gpu.is_available():
        return
    q.gpu.sync()
    if os.path.exists(LAYER_LOG) and os.path.getsize(LAYER_LOG) > 0:
        with open(LAYER_LOG) as log:
            print("\nThe validation layer reported problems:\n" + log.read())
        session.exitstatus = 1
