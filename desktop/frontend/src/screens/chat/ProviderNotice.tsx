// Above the composer, when the session's provider cannot answer (its tool
// is not installed, it has no key, it is off): why, and one click to a
// provider that can, or Settings when none can.
import { ErrorText, useAction } from "../../app/errors";
import { useApp } from "../../app/store";
import { daemon } from "../../daemon";
import type { SessionInfo } from "../../generated/protocol";
import { cannotAnswer, useProviderChoice } from "../../settings/providerChoice";
import { useSetup } from "../../settings/setup";
import { providerName } from "../../settings/providers";
import { useEffect } from "react";
import { providerOfSession } from "./SessionBar";

// onFixed: the composer takes the focus back once the session has moved (the
// button that had it goes with the notice).
export function ProviderNotice({ session, onFixed }: { session: SessionInfo; onFixed: () => void }) {
  const providers = useSetup((s) => s.providers);
  const cliInstalled = useSetup((s) => s.cliInstalled);
  const known = useSetup((s) => s.state !== null);
  // read at sign-in and by Settings; once here when nothing has read it yet
  useEffect(() => {
    if (!useSetup.getState().state) void useSetup.getState().load();
  }, []);
  const chosenHere = useProviderChoice((s) => s.chosen[session.id]);
  const last = useProviderChoice((s) => s.last);
  const action = useAction();
  if (!known) return null;
  const provider = providerOfSession(chosenHere?.providerId ?? session.provider_id, providers);
  const said = cannotAnswer(provider, providers, cliInstalled, last);
  if (!said) return null;
  const better = said.better;
  const use = () =>
    action.run(async () => {
      if (!better) return;
      const model = better.models[0] ?? "";
      await daemon.requestAs("OverrideModel", { session_id: session.id, model, provider_id: better.id }, "ModelOverrideResult");
      // the session has moved: the bar says so whether or not the default moves too
      useProviderChoice.getState().choose(session.id, { providerId: better.id, model });
      if (said.makesDefault) await daemon.requestAs("UpdateProvider", { provider_id: better.id, config: { active: true } }, "Ok");
      await useSetup.getState().load();
      onFixed();
    });
  return (
    <div className="chat-provider-notice" role="alert">
      <span>{said.text}</span>
      {better ? (
        <button type="button" className="primary" onClick={() => void use()} disabled={action.busy}>
          {said.makesDefault ? `Use ${providerName(better)} for new turns` : `Answer with ${providerName(better)}`}
        </button>
      ) : (
        <button type="button" onClick={() => useApp.getState().show("settings")}>
          Open Settings
        </button>
      )}
      <ErrorText error={action.error} />
    </div>
  );
}
