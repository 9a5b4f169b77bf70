// walk.h - the walk over the entry table: each entry decided in table order, written by the
// pool, and retired in table order with its outcome told.
//
// Whatever the number of workers, a run leaves the tree, the outcomes in their order and the
// status that one worker leaves, writing each entry before it looks at the next. These rules
// hold that. Each names the functions of the Walk (walk_internal.h) that keep it;
// tests/walk_test.cpp has rows that fail when one is broken.
//
//  1. Only the walk decides, on the calling thread and in table order: the name and its
//     verdict, the links on the way, what is at the path, which file is opened (walk_from,
//     step, decide, open). A worker writes what it is handed or makes its bytes ahead,
//     nothing else (WriteTask::run).
//  2. The walk makes the directories, in table order, before the entry that needs them is
//     handed over, and each entry keeps those it made (open_fresh, create_on_worker). A
//     directory is asked for once, until the run removes something; then it is asked for
//     again at the turn of the entry that needs it (open_after_earlier).
//  3. A worker creates a file, exclusively, only where the walk saw nothing at the path and
//     no entry in flight claims it (open, claimed): such a creation, when it succeeds, is one
//     the one-at-a-time run makes too; one that fails is taken up by rule 5. What the walk
//     can see coming it waits for rather than rewinds, so a run without failures decides
//     each entry once.
//  4. A file that exists is opened, cut and checked against the archive and the earlier
//     outputs only at its entry's turn, once every earlier entry has retired (wait_for_turn,
//     take_turn, open_existing, note_same_file); till then a worker may make its bytes into
//     a spill, copied in at the turn (write_at_turn). keep_existing judges a file at that
//     point too (step, settle_existing).
//  5. A failure that concurrency could explain undoes every later entry and takes the entry
//     again as one worker takes it (rewind_after): a creation that failed on a worker and a
//     write short of memory or disk space (retire_front's switch over the route: take_turn,
//     run_alone), an open or an outcome told without memory (open_at_turn, tell), and a turn
//     taken after the run removed a file, since a later entry may have created the waiting
//     entry's file afresh under another name (take_turn, with the removals counted).
//  6. Outcomes are told and the status decided only as entries retire, in table order
//     (retire_front, conclude, tell). An entry undone is told nothing; it is decided again.
//  7. Undoing leaves nothing: every queued unit is cancelled and waited for (the open batch,
//     never handed over, never runs), and each undone entry's file and directories are
//     removed, the latest first (undo_queued, discard). After a fatal entry nothing of a
//     later one remains.
//  8. Retiring needs no memory, so no outcome is lost to it: an output's place among the
//     outputs is held before a worker creates it (create_on_worker, settle_place), and its
//     identity known before it is written (take_created).
//  9. Small entries of one directory made ahead go to one worker as one batch, a single unit
//     of the queue; the walk hands the open batch over before it waits on an entry, so it
//     never waits on one that no worker has (join_batch, hand_over_batch, retire_front).
#pragma once

#include "directory.h"
#include "driver.h"
#include "platform.h"

// Extracts every chosen entry of `directory` from `archive` below `output` with `jobs`
// workers. The status, and a failure that ended the walk, go into `result`.
void walk_archive(platform::FileHandle archive, const ArchiveDirectory& directory,
                  const platform::OutputDirectory& output, const ExtractOptions& options, unsigned jobs,
                  ExtractResult& result);
