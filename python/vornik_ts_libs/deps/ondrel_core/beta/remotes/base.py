"""Stand-in for the component framework's remote-storage client base."""
from abc import ABC, abstractmethod
from typing import List


class RemoteClient(ABC):
    """A store of files addressed by relative paths: list a directory, upload a file, download one."""

    @abstractmethod
    def list(self, directory: str) -> List[str]:
        """Paths of the files in `directory`."""

    @abstractmethod
    def upload(self, source_file: str, destination_path: str) -> None:
        """Store the local file `source_file` under `destination_path`."""

    @abstractmethod
    def download(self, source_path: str, destination_path: str) -> None:
        """Store the remote file `source_path` in the local file `destination_path`."""
