/*
 * Defines `Record` once per translation unit, however many headers include it.
 */
#pragma once

struct Record {};
