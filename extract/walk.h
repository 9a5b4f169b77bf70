// walk.h - the walk over the entry table: each entry decided in table order, written by the
// pool, and retired in table order with its outcome told.
//
// Whatever the number of workers, a run leaves the tree, the outcomes in their order and the
// status that one worker leaves, writing each entry before it looks at the next. These rules
// hold that. Each names the functions of the Walk that keep it; tests/walk_test.cpp has rows
// that fail when one is broken.
//
//  1. Only the walk decides, on the calling thread and in table order: the name and its
//     verdict, the links on the way, what is at the path, which file is opened (run, step,
//     decide, open). A worker writes what it is handed or makes its bytes ahead, nothing else
//     (WriteTask::run).
//  2. The walk makes the directories, in table order, before the entry that needs them is
//     handed over; each entry keeps those it made (open_fresh, create_on_worker). Once the
//     run has removed anything, directories are asked for afresh (open_after_earlier).
//  3. A worker creates a file, exclusively, only where the walk saw nothing at the path and
//     no entry in flight claims it (open, claimed): such a creation, when it succeeds, is one
//     the one-at-a-time run makes too; one that fails is taken up by rule 5. What the walk
//     can see coming it waits for rather than rewinds, so a run without failures decides
//     each entry once.
//  4. A file that exists is opened, cut and checked against the archive and the earlier
//     outputs only at its entry's turn, once every earlier entry has retired (wait_for_turn,
//     take_turn, open_existing, note_same_file); until then a worker may make its bytes into
//     a spill, copied in at the turn (write_at_turn). keep_existing judges a file at that
//     point too (step, settle_existing).
//  5. A failure that concurrency could explain undoes every later entry and takes the entry
//     again alone, as one worker takes it (rewind_after): a creation that failed on a worker
//     (retire_front), a write short of memory or disk space (run_alone), an open or an
//     outcome told without memory (open_at_turn, tell), and an entry that waited while the
//     run removed a file, since a later entry may have created its file afresh under
//     another name (retire_front counts removals, take_turn).
//  6. Outcomes are told and the status decided only as entries retire, in table order
//     (retire_front, conclude, tell). An entry undone is told nothing; it is decided again.
//  7. Undoing leaves nothing: every queued unit is cancelled and waited for, the open batch
//     dropped unrun, and each undone entry's file and directories removed, the latest first
//     (undo_queued, discard). After a fatal entry nothing of a later one remains.
//  8. Retiring needs no memory, so no outcome is lost to it: an output's place among the
//     outputs is held before a worker creates it (create_on_worker, settle_place), and its
//     identity known before it is written (take_created).
//  9. A batch is small entries of one directory, run by one worker in table order as one
//     unit; the walk hands the open batch over before it waits on an entry (join_batch,
//     hand_over_batch, retire_front).
#pragma once

#include "directory.h"
#include "driver.h"
#include "platform.h"

// Extracts every chosen entry of `directory` from `archive` below `output` with `jobs`
// workers. The status, and a failure that ended the walk, go into `result`.
void walk_archive(platform::FileHandle archive, const ArchiveDirectory& directory,
                  const platform::OutputDirectory& output, const ExtractOptions& options, unsigned jobs,
                  ExtractResult& result);
