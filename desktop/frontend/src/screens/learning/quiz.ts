// A quiz as the learner goes through it: one question at a time, each
// answered once. The daemon keeps the right option of a quiz's first
// question and scores that answer itself (it counts in the learner's
// progress); the later questions are checked against the right answer and
// explanation that the quiz itself carries.
import type { EduQuizData, EduQuizQuestion, JsonValue, QuizResultData } from "../../generated/protocol";

export interface Verdict {
  chosen: number;
  correct: boolean;
  correctIndex: number | null;
  explanation: string;
  xp: number;
}

export interface QuizRun {
  quiz: EduQuizData;
  at: number;
  verdicts: readonly (Verdict | undefined)[];
}

export function startQuiz(quiz: EduQuizData): QuizRun {
  return { quiz, at: 0, verdicts: quiz.questions.map(() => undefined) };
}

// The options a question offers: its own, or true and false for a question without.
export function optionsOf(q: EduQuizQuestion): string[] {
  return q.options?.length ? q.options : ["true", "false"];
}

// The position of the right option, from the quiz's correct answer (an
// index, or the option's own text); null when it names none of them.
export function rightIndex(q: EduQuizQuestion): number | null {
  const options = optionsOf(q);
  const a: JsonValue = q.correct_answer;
  if (typeof a === "number" && Number.isInteger(a) && a >= 0 && a < options.length) return a;
  if (typeof a === "boolean") return options.indexOf(String(a)) >= 0 ? options.indexOf(String(a)) : null;
  if (typeof a === "string") {
    const i = options.findIndex((o) => o.trim().toLowerCase() === a.trim().toLowerCase());
    return i >= 0 ? i : null;
  }
  return null;
}

// Whether the daemon scores this question (only the first of a quiz).
export function scoredByDaemon(run: QuizRun, index = run.at): boolean {
  return index === 0;
}

export function verdictOfDaemon(chosen: number, r: QuizResultData): Verdict {
  return { chosen, correct: r.correct, correctIndex: r.correct_index, explanation: r.explanation, xp: r.xp_gained };
}

export function verdictOfQuiz(q: EduQuizQuestion, chosen: number): Verdict {
  const right = rightIndex(q);
  return { chosen, correct: right === chosen, correctIndex: right, explanation: q.explanation, xp: 0 };
}

// The run with the current question answered; an answered question keeps its first verdict.
export function answered(run: QuizRun, index: number, v: Verdict): QuizRun {
  if (run.verdicts[index] || index !== run.at) return run;
  return { ...run, verdicts: run.verdicts.map((x, i) => (i === index ? v : x)) };
}

// On to the next question, once this one is answered.
export function advance(run: QuizRun): QuizRun {
  if (!run.verdicts[run.at] || run.at >= run.quiz.questions.length - 1) return run;
  return { ...run, at: run.at + 1 };
}

export function finished(run: QuizRun): boolean {
  return run.verdicts.length > 0 && run.verdicts.every((v) => v !== undefined);
}

export function score(run: QuizRun): { right: number; answered: number; total: number; xp: number } {
  const given = run.verdicts.filter((v): v is Verdict => v !== undefined);
  return {
    right: given.filter((v) => v.correct).length,
    answered: given.length,
    total: run.quiz.questions.length,
    xp: given.reduce((n, v) => n + v.xp, 0),
  };
}
