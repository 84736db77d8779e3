#pragma once

// The job executor: Asynchronous::Manager<WorkerDefault>, Executor, JobBase, Job0..Job3, Execute.
#include "Executor.h"
#include "JobBase.h"
#include "Manager.h"
