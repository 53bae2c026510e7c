-- A history as the first schema (PRAGMA user_version 0) kept it.
CREATE TABLE runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started TEXT NOT NULL,
    arguments TEXT NOT NULL
);
CREATE TABLE cells (
    run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    release TEXT NOT NULL,
    guest TEXT NOT NULL,
    flavour TEXT NOT NULL,
    build TEXT NOT NULL,
    kernel TEXT NOT NULL,
    package_version TEXT NOT NULL,
    verdict TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (run, release, guest, flavour, build)
);
INSERT INTO runs VALUES (1, '2025-12-24 07:30:12', '--release bookworm');
INSERT INTO cells VALUES (1, 'bookworm', 'x86_64', 'cloud-amd64', 'amd64', '6.1.0-58-cloud-amd64', '6.1.194-1', 'pass', '');
INSERT INTO cells VALUES (1, 'bookworm', 'x86_64', 'cloud-amd64', 'i386', '6.1.0-58-cloud-amd64', '6.1.194-1', 'fail', 'normal: ended with status 1');
