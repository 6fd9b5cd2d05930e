"""Feature frames of the corpus from Earshot's own front end."""
import os
import subprocess

from tqdm import tqdm


def compute_features(earshot, probe_model, corpus_dir, clips, out_dir):
    """Runs `earshot features` over the clips whose frames are missing or
    older than their audio (one process, a list file) and returns the
    directory of .npy frames."""
    def stale(c):
        npy = frames_path(out_dir, c)
        return (not os.path.exists(npy) or
                os.path.getmtime(npy) < os.path.getmtime(os.path.join(corpus_dir, c["path"])))
    todo = [c for c in clips if stale(c)]
    if todo:
        os.makedirs(out_dir, exist_ok=True)
        # Batches keep the progress bar moving.
        for i in tqdm(range(0, len(todo), 500), desc="features"):
            batch = todo[i:i + 500]
            list_path = os.path.join(out_dir, "list.txt")
            with open(list_path, "w") as f:
                f.write("\n".join(os.path.join(corpus_dir, c["path"]) for c in batch) + "\n")
            subprocess.run([earshot, "features", "--model", probe_model, "-o", out_dir,
                            "--list", list_path], check=True)
    return out_dir


def frames_path(feature_dir, clip):
    return os.path.join(feature_dir, os.path.splitext(os.path.basename(clip["path"]))[0] + ".npy")
