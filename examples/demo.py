"""The main job: for now it shows the module loads."""
import quorvel

print(f"quorvel {quorvel.__version__}")
